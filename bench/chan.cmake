vaxo_bench(NAME chan DEPS vaxo_platform_chan)
