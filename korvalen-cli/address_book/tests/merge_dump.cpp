// Prints the address book's file as a merge writes it: argument 1 the file's text before the
// run, the others the downloaded hosts.txt files in the order of their sources.
#include <fstream>
#include <iostream>
#include <sstream>

#include "korvalen-cli/address_book/hosts.hpp"

int main(int argc, char** argv) {
  auto read = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  korvalen_cli::address_book::KnownNames names;
  if (argc > 1) names.load_existing(read(argv[1]));
  for (int i = 2; i < argc; ++i) names.merge(read(argv[i]));
  std::cout << names.render();
  return 0;
}
