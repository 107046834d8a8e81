// dllmain.cpp - the shared library needs no start-up routine: process-wide
// state is created on first use. This file only gives the shared target a
// source of its own.
