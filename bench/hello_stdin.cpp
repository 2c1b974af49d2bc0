// The baseline of the send benchmark: a plain C++ program that reads its
// standard input to the end and writes one line, built without kiv's
// libraries; what any command reading a message body costs at the least.
#include <iostream>
#include <iterator>
#include <string>

int main() {
  const std::string body{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  std::cout << "read " << body.size() << " bytes\n";
  return 0;
}
