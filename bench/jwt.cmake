vaxo_bench(NAME jwt DEPS vaxo_jwtutils)
