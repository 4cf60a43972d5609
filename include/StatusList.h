// SPDX-License-Identifier: BSD-2-Clause
// The UEFI status values, once: code, kind, symbol and the text %r prints
// (UEFI 2.10, appendix D). The status constants, the formatter's status
// names and the tools' status names all come from this list.
//
// QUARN_STATUS_LIST(X) expands X(Kind, Code, Symbol, Text) once per value,
// Kind being ERROR or WARNING (success is the warning with code 0).
#pragma once

// Keeps the UEFI status values as one X-macro table, so that a file expanding it with its own X
// gets constants, names or texts that agree. Kind is part of a status's identity because the two
// code ranges overlap: ERROR 5 is BUFFER_TOO_SMALL, while WARNING 5 is WARN_STALE_DATA. Codes 29
// and 30 have no row, so an array built in row order can't be indexed by code: END_OF_FILE has
// code 31 but directly follows 28. Text can't be derived from Symbol either, as VOLUME_CORRUPTED
// prints "Volume Corrupt". Every row but the last needs its trailing backslash, or the macro ends
// early.
#define QUARN_STATUS_LIST(X)                                                                       \
  X(WARNING, 0, SUCCESS, "Success")                                                                \
  X(ERROR, 1, LOAD_ERROR, "Load Error")                                                            \
  X(ERROR, 2, INVALID_PARAMETER, "Invalid Parameter")                                              \
  X(ERROR, 3, UNSUPPORTED, "Unsupported")                                                          \
  X(ERROR, 4, BAD_BUFFER_SIZE, "Bad Buffer Size")                                                  \
  X(ERROR, 5, BUFFER_TOO_SMALL, "Buffer Too Small")                                                \
  X(ERROR, 6, NOT_READY, "Not Ready")                                                              \
  X(ERROR, 7, DEVICE_ERROR, "Device Error")                                                        \
  X(ERROR, 8, WRITE_PROTECTED, "Write Protected")                                                  \
  X(ERROR, 9, OUT_OF_RESOURCES, "Out of Resources")                                                \
  X(ERROR, 10, VOLUME_CORRUPTED, "Volume Corrupt")                                                 \
  X(ERROR, 11, VOLUME_FULL, "Volume Full")                                                         \
  X(ERROR, 12, NO_MEDIA, "No Media")                                                               \
  X(ERROR, 13, MEDIA_CHANGED, "Media changed")                                                     \
  X(ERROR, 14, NOT_FOUND, "Not Found")                                                             \
  X(ERROR, 15, ACCESS_DENIED, "Access Denied")                                                     \
  X(ERROR, 16, NO_RESPONSE, "No Response")                                                         \
  X(ERROR, 17, NO_MAPPING, "No mapping")                                                           \
  X(ERROR, 18, TIMEOUT, "Time out")                                                                \
  X(ERROR, 19, NOT_STARTED, "Not started")                                                         \
  X(ERROR, 20, ALREADY_STARTED, "Already started")                                                 \
  X(ERROR, 21, ABORTED, "Aborted")                                                                 \
  X(ERROR, 22, ICMP_ERROR, "ICMP Error")                                                           \
  X(ERROR, 23, TFTP_ERROR, "TFTP Error")                                                           \
  X(ERROR, 24, PROTOCOL_ERROR, "Protocol Error")                                                   \
  X(ERROR, 25, INCOMPATIBLE_VERSION, "Incompatible Version")                                       \
  X(ERROR, 26, SECURITY_VIOLATION, "Security Violation")                                           \
  X(ERROR, 27, CRC_ERROR, "CRC Error")                                                             \
  X(ERROR, 28, END_OF_MEDIA, "End of Media")                                                       \
  X(ERROR, 31, END_OF_FILE, "End of File")                                                         \
  X(ERROR, 32, INVALID_LANGUAGE, "Invalid Language")                                               \
  X(ERROR, 33, COMPROMISED_DATA, "Compromised Data")                                               \
  X(ERROR, 34, IP_ADDRESS_CONFLICT, "IP Address Conflict")                                         \
  X(ERROR, 35, HTTP_ERROR, "HTTP Error")                                                           \
  X(WARNING, 1, WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph")                                       \
  X(WARNING, 2, WARN_DELETE_FAILURE, "Warning Delete Failure")                                     \
  X(WARNING, 3, WARN_WRITE_FAILURE, "Warning Write Failure")                                       \
  X(WARNING, 4, WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small")                                 \
  X(WARNING, 5, WARN_STALE_DATA, "Warning Stale Data")                                             \
  X(WARNING, 6, WARN_FILE_SYSTEM, "Warning File System")                                           \
  X(WARNING, 7, WARN_RESET_REQUIRED, "Warning Reset Required")
