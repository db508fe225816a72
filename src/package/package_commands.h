#pragma once

// Applies the package file at `path`.
int upgrade(const char* path);
// Downloads the package at the recovery address + "recover" + `suffix` and applies it.
int recover(const char* suffix);
