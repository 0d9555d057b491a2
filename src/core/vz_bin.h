/*
 * Binary data transfer: firmware images and data blocks written into the
 * camera's flash as CRC-protected packets, each acknowledged by the device,
 * and data blocks read back. Every command is code 0xCC with a sub-command
 * as value, sent through the transport's exe_cmd; packets go through its
 * bulk data slot. All records are packed and little-endian.
 */
#ifndef VZ_BIN_H
#define VZ_BIN_H

#include <stdint.h>

#include "ll/vz_ll.h"
#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AL_CMD_DATA 0xCC
/* Sub-commands */
#define AL_SUB_DATA_INFO 0
#define AL_SUB_TRANSFER_INFO 1
#define AL_SUB_ACTION 4 /* also the acknowledgement read */
#define AL_SUB_ACK9 5
#define AL_SUB_ERASE 7
#define AL_SUB_PAYLOAD 17

/* Acknowledgement states */
#define AL_ACK_READY 1   /* erased, ready for data */
#define AL_ACK_INFO_OK 3 /* transfer information taken */
#define AL_ACK_ERASING 4

#define AL_CHUNK_USB 65530u
#define AL_CHUNK_ETH 1020u
#define AL_PAYLOAD_CHUNK 450u /* bytes per payload request of an upload */
#define AL_PAYLOAD_REQ_LEN 12u
#define AL_MAX_FILE_SIZE 104857600u /* 100 MiB */
#define AL_BIN_TYPE_PACKAGE 3
#define AL_BIN_TYPE_ERASE 0xFF

#pragma pack(push, 1)

/* Data information, sub-command 0 (16 bytes). */
typedef struct {
    uint8_t type;
    uint8_t rsv0;
    uint16_t version;
    uint32_t size; /* 0xFFFFFFFF: no valid data */
    uint32_t addr;
    uint32_t rsv1;
} al_data_info_t;

/* Action records of sub-commands 1, 4 and 7, and the acknowledgement (13
 * bytes; sub-command 1 sends the first 12). */
typedef union {
    uint8_t raw[13];
    struct {
        uint8_t type;
        uint8_t rsv0;
        uint16_t version;
        uint32_t fsize;
        uint32_t rsv1;
    } info;
    struct {
        uint8_t type;
        uint32_t fsize;
        uint32_t chunk;
        uint32_t rsv;
    } erase;
    struct {
        uint32_t num;
        uint8_t state;
    } ack;
} al_action_info_t;

/* Packet header; the payload follows. */
typedef struct {
    uint16_t crc;
    uint32_t len;
} al_data_pkt_t;

#pragma pack(pop)

/* CRC-16/XMODEM is declared in vezor.h (al_crc16). */

/* Sends an action record (sub-command 1, 4 or 7): 1, or -1. */
VZ_API int al_data_send_action_info(vezor_ll_dev_t *ll, uint8_t sub, const al_action_info_t *rec);
/* Reads an acknowledgement (sub-command 4, 13 bytes) or the 9-byte reply of
 * sub-command 5 into *out: 1, or -1; other sub-commands read nothing (1). */
VZ_API int al_data_read_action_info(vezor_ll_dev_t *ll, uint8_t sub, al_action_info_t *out);
/* Data information exchange: rec holds the request and gets the answer
 * ('len' bytes, at most 16): 1, or 0 on failure. */
VZ_API int al_get_data_info(vezor_ll_dev_t *ll, uint8_t sub, al_data_info_t *rec, uint32_t len);
/* One payload request of an upload: 'buf' has room for max(n, 12) bytes;
 * on return its first n bytes are the chunk. 1, or 0 on failure. */
VZ_API int al_get_data_payload(vezor_ll_dev_t *ll, uint8_t *buf, uint32_t n);
/* Reads a whole file of 1..100 MiB into a malloc'd buffer: 1, or -1. */
VZ_API int al_data_build_file_buffer(const char *path, uint8_t **buf, uint32_t *size);
/* Sends 'size' bytes as packets of at most 'chunk' payload bytes, each
 * acknowledged: 1, or -1 when a chunk was given up. */
VZ_API int vezor_data_pk_transf(vezor_ll_dev_t *ll, const uint8_t *data, uint32_t size,
                                uint32_t chunk);
/* Writes a file into the device: 1, or -1. 'address' is not sent. */
VZ_API int vezor_bin_data_write(vezor_ll_dev_t *ll, uint8_t type, uint16_t version,
                                uint32_t address, const char *file);
/* Reads the device's data of a type into 'file' (null: "calib.bin"): 1, or -1. */
VZ_API int vezor_bin_data_read(vezor_ll_dev_t *ll, uint8_t type, const char *file);
VZ_API int vezor_ll_firmware_upgrade(vezor_ll_dev_t *ll, uint8_t type, uint16_t version,
                                     const char *file);

/* The pause of the transfer's retries and its closing waits (default: real
 * sleep). Test seam, not exported; null restores the default. */
void vz_bin_set_sleep_for_test(void (*fn)(uint32_t ms));
void vz_bin_sleep_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif
