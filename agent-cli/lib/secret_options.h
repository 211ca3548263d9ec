// The options whose values are secrets: every local user can read a running program's command line.
#pragma once

// Overwrites the values of the connect key and proxy password options in `argv` ("-k value", "--connect-key value",
// "--connect-key=value", likewise "--proxy-password"), as the parser reads them; the option names stay.
void hideSecretOptionValues(int argc, char** argv);
