// Gives the shared precompiled header of the test programs a target to build in.
