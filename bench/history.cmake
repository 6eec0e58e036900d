vaxo_bench(NAME history DEPS vaxo_datatable vaxo_streamcalc)
