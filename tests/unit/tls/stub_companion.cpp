// stub_companion.cpp - an empty companion library of the test kits.
extern "C" int stub_companion_marker() { return 1; }
