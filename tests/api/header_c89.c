/* SPDX-License-Identifier: MIT */
/* The public header must compile as C89 with every warning an error. */
#include "kestrom.h"

GetCertFileCountFn kestromCount = getCertFileCount;
GetCertFilesFn kestromFiles = getCertFiles;
GetFileVersionFn kestromVersion = getFileVersion;
char kestromName[KESTROM_NAME_BUFFER_SIZE];
