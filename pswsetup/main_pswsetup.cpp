/*
 * Runs the root password setup and returns its result as the exit status.
 */
#include "pswsetup/psw_dialogue.h"

int main() { return pswsetup::RunPswSetup(); }
