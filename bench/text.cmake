vaxo_bench(NAME text DEPS vaxo_platform_text)
