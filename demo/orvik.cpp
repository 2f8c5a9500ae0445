// Stand-in for the runtime launcher orvik: prints the launch vector it was
// handed, one argument a line.
#include "print_quoted.h"

#include <cstdio>

int main(int argc, char **argv)
{
    std::printf("orvik received %d arguments:\n", argc);
    print_arguments(argc, argv);
    return 0;
}
