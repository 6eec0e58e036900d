vaxo_bench(NAME tmpl DEPS vaxo_platform_tmpl)
