/* SPDX-License-Identifier: MIT
 *
 * Put in ornek.exe's place, this tells how the program was started: how
 * many command-line entries it was given, its name included, and how many
 * of those after the name are not "x". It exits with the count modulo 256,
 * so that a caller's exit status shows where it came from. */

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    int others = 0;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "x") != 0)
            others++;
    printf("%d entries, %d of them after the name not x\n", argc, others);
    return argc % 256;
}
