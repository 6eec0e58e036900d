vaxo_bench(NAME mcp_history DEPS vaxo_mcp)
