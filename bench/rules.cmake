vaxo_bench(NAME rules DEPS vaxo_rulesengine vaxo_db vaxo_scheduler)
