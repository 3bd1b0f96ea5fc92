// The program that precompiles the test programs' common headers
// (tests/CMakeLists.txt), which they reuse; it does nothing itself.
int main() { return 0; }
