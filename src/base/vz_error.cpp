/*
 * Maps a capture error code to its constant's name as text, gives "OK" for 0 and "**UNKNOWN**" for
 * any other value; the strings are static and are never freed.
 */
#include "vezor.h"

const char *vezor_error_name(int32_t code)
{
    switch (code) {
    case 0: return "OK";
    case VEZOR_ERR_CAP_FRAME_DISCARD: return "VEZOR_ERR_CAP_FRAME_DISCARD";
    case VEZOR_ERR_CAP_WRONG_STATE: return "VEZOR_ERR_CAP_WRONG_STATE";
    case VEZOR_ERR_CAP_CANCEL: return "VEZOR_ERR_CAP_CANCEL";
    case VEZOR_ERR_CAP_TIMEOUT: return "VEZOR_ERR_CAP_TIMEOUT";
    case VEZOR_ERR_CAP_STALL: return "VEZOR_ERR_CAP_STALL";
    case VEZOR_ERR_CAP_ERROR: return "VEZOR_ERR_CAP_ERROR";
    case VEZOR_ERR_CAP_EOF: return "VEZOR_ERR_CAP_EOF";
    case VEZOR_ERR_CAP_UNKNOWN: return "VEZOR_ERR_CAP_UNKNOWN";
    default: return "**UNKNOWN**";
    }
}
