/* SPDX-License-Identifier: MIT
 *
 * The least program that prints ornek's notice, built with the same compiler
 * and options: the floor ornek's costs are measured against, and a file the
 * detection rule must not match, as it imports none of the memory and
 * process calls. */

#include <stdio.h>

int main(void)
{
    printf("Örnek EXE: eğitim amaçlı, zararsız.\n");
    return 0;
}
