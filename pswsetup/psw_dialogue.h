#pragma once
namespace pswsetup {

// The whole tool: ends at once (0) when a root user exists; otherwise asks
// for the password until two equal entries obey the rules and inserts the
// root user. 0 when it was inserted; 1 when the input ended or could not be
// read, or the user could not be inserted (a message says which).
int RunPswSetup();

}  // namespace pswsetup
