vaxo_bench(NAME rlog DEPS vaxo_rlog)
