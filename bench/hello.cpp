// The start-up baseline of an ordinary C++ program for startup_bench: one
// line through iostream, linked the default way against the shared C++
// library, none of kiv's libraries.
#include <iostream>

int main() { std::cout << "hello\n"; }
