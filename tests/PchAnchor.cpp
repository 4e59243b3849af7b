// Nothing of its own: the target that holds the plain tests' precompiled header needs one source file.
