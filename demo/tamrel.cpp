// Sample companion library libtamrel.so: start_launcher prints the arguments
// and the locale in force and reports success; stop_launcher prints a line.
#include "print_quoted.h"

#include <clocale>
#include <cstdio>

extern "C" bool start_launcher(int argc, char **argv)
{
    std::printf("libtamrel: start_launcher received %d arguments:\n", argc);
    print_arguments(argc, argv);
    std::printf("libtamrel: locale in force: %s\n", std::setlocale(LC_ALL, nullptr));
    return true;
}

extern "C" void stop_launcher()
{
    std::printf("libtamrel: stop_launcher called\n");
}
