# Writes the interpreter's sources into OUT: Debian's single-file Duktape from SRC with a copy of its
# duk_config.h that turns on the execution-timeout hook (and the interrupt counter it needs). The hook
# calls vaxo_js_timeout_check(heap user data), which platform/js defines. duktape.h and duktape.c are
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
file(COPY_FILE ${SRC}/duktape.c ${OUT}/duktape.c ONLY_IF_DIFFERENT)
