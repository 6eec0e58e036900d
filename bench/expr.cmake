vaxo_bench(NAME expr DEPS vaxo_platform_expr vaxo_platform_cond)
