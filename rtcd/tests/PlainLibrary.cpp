// A loadable shared object that is no component module: it has no registration function.
extern "C" int plainLibraryAnswer() { return 42; }
