vaxo_bench(NAME json DEPS vaxo_platform_json)
