// Registers a freshly installed agent with a manager console from the install configuration, without a person:
// the proxy settings, the login and the device registration, each only when the step before it succeeded. A proxy
// that the configuration names carries the login and the registration too.
#pragma once

void autologin(int argc, char** argv);
