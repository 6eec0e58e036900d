vaxo_bench(NAME users DEPS vaxo_users vaxo_platform_chan)
