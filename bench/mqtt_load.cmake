# The MQTT load generator that bench/mqtt_broker_bench.sh drives (a program of its own, not a Google
# Benchmark): clients on the project's MQTT codec.
add_executable(mqtt_load ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_load.cpp)
target_compile_options(mqtt_load PRIVATE ${VAXO_WARNING_FLAGS})
target_link_libraries(mqtt_load PRIVATE vaxo_platform_mqtt Threads::Threads)
set_target_properties(mqtt_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
