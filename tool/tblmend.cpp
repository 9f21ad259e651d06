// The tblmend command.
#include "tool/tblmend.hpp"

int main(int argc, char **argv) { tblmend_main(argc, argv); }
