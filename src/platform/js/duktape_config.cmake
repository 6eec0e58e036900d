# Writes the interpreter's sources into OUT: Debian's single-file Duktape from SRC with a copy of its
# duk_config.h that turns on the execution-timeout hook (and the interrupt counter it needs), and a copy
# of duktape.c that consults the hook more often (below). The hook calls
# vaxo_js_timeout_check(heap user data), which platform/js defines. duktape.h and duktape.c are
# copied beside the patched header so that both include it, never the unpatched one in /usr/include.
file(READ ${SRC}/duk_config.h config)
set(before_timeout "#undef DUK_USE_EXEC_TIMEOUT_CHECK")
set(before_counter "#undef DUK_USE_INTERRUPT_COUNTER")
string(FIND "${config}" "${before_timeout}" at_timeout)
string(FIND "${config}" "${before_counter}" at_counter)
if(at_timeout EQUAL -1 OR at_counter EQUAL -1)
  message(FATAL_ERROR "${SRC}/duk_config.h has no switch for the execution timeout check")
endif()
string(REPLACE "${before_timeout}"
  "#if defined(__cplusplus)\nextern \"C\"\n#endif\nint vaxo_js_timeout_check(void *udata);\n#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) vaxo_js_timeout_check((udata))"
  config "${config}")
string(REPLACE "${before_counter}" "#define DUK_USE_INTERRUPT_COUNTER" config "${config}")
file(WRITE ${OUT}/duk_config.h.tmp "${config}")
file(COPY_FILE ${OUT}/duk_config.h.tmp ${OUT}/duk_config.h ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}/duk_config.h.tmp)
file(COPY_FILE ${SRC}/duktape.h ${OUT}/duktape.h ONLY_IF_DIFFERENT)

# duktape.c gets three changes, so that an interruption ends a script within moments wherever it is:
# - the check runs every 1024 bytecode instructions instead of every 262144, since a loop around a long
#   built-in call (a join of a large array) runs only a few instructions per turn;
# - an allocation that fails while the check reports an interruption gives up at once, instead of
#   running ten rounds of garbage collection first (the allocator grants nothing then, to end built-ins);
# - the regular expression matcher asks the check every 65536 steps, so backtracking ends too.
file(READ ${SRC}/duktape.c source)
function(patch_source old new)
  string(FIND "${source}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SRC}/duktape.c has no '${old}' to change")
  endif()
  string(REPLACE "${old}" "${new}" changed "${source}")
  set(source "${changed}" PARENT_SCOPE)
endfunction()
patch_source("#define DUK_HTHREAD_INTCTR_DEFAULT (256L * 1024L)" "#define DUK_HTHREAD_INTCTR_DEFAULT (1024L)")
patch_source("\tfor (i = 0; i < DUK_HEAP_ALLOC_FAIL_MARKANDSWEEP_LIMIT; i++) {"
  "\tif (DUK_USE_EXEC_TIMEOUT_CHECK(heap->heap_udata)) {\n\t\treturn NULL;\n\t}\n\tfor (i = 0; i < DUK_HEAP_ALLOC_FAIL_MARKANDSWEEP_LIMIT; i++) {")
patch_source("\t\tif (re_ctx->steps_count >= re_ctx->steps_limit) {"
  "\t\tif (re_ctx->steps_count >= re_ctx->steps_limit ||\n\t\t    ((re_ctx->steps_count & 0xffffUL) == 0 && DUK_USE_EXEC_TIMEOUT_CHECK(re_ctx->thr->heap->heap_udata))) {")
file(WRITE ${OUT}/duktape.c.tmp "${source}")
file(COPY_FILE ${OUT}/duktape.c.tmp ${OUT}/duktape.c ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}/duktape.c.tmp)
