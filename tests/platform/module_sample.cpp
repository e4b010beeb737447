// A library for the module layer's tests to load.
extern "C" __attribute__((visibility("default"))) int pelrin_sample_answer() { return 42; }
