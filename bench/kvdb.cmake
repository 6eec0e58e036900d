vaxo_bench(NAME kvdb DEPS vaxo_platform_kvdb)
