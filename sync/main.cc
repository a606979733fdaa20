// Entry of the vudi program. Until the core can start, it answers --help and
// prints its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            printf("Usage: vudi [--help]\n");
            return 0;
        }
    }
    printf("Vantrel Vudi 3.1.2 (1076)\n");
    return 0;
}
