vaxo_bench(NAME msg DEPS vaxo_msg)
