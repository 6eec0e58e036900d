vaxo_bench(NAME tsmem DEPS vaxo_tsmem vaxo_platform_chan)
