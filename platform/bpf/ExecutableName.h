/* Room for an executable's file name (a file name is at most 255 bytes) in the records the
   kernel programs share with the tool. */
#pragma once

#define VANTRY_EXE_NAME_BYTES 256
