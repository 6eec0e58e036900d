vaxo_bench(NAME tsmem DEPS vaxo_tsmem)
