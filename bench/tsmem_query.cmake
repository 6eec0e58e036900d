vaxo_bench(NAME tsmem_query DEPS vaxo_tsmem)
