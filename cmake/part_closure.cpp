// Nothing of its own: the closure link of a part (libraries/CMakeLists.txt)
// needs one source beside the whole archive it puts into a shared object.
