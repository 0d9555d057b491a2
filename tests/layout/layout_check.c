/*
 * Compile-time check of the public record layout. Built as C for this
 * machine and, with -m32, as C and C++ for the 32-bit x86 target, where
 * every size and offset of the interface is fixed. Nothing here runs.
 */
#include <stddef.h>

#include "base/vz_param_item.h"
#include "vezor.h"

#ifdef __cplusplus
/* C++ spells the check static_assert and C11 spells it _Static_assert, so this one macro lets the
   same file build as either language. */
#define VZ_SA static_assert
#else
#define VZ_SA _Static_assert
#endif
/* A size mismatch stops the build with a message naming the type, such as "sizeof
   vezor_param_item_t"; a match emits nothing. */
#define SIZE(t, n) VZ_SA(sizeof(t) == (n), "sizeof " #t)
/* offsetof takes a nested designator such as cinfo.ID, so a field inside a union arm is measured
   from the start of the outer type. */
#define OFF(t, f, n) VZ_SA(offsetof(t, f) == (n), "offsetof " #t "." #f)

/* Records without pointers: the same on every x86 target. */
SIZE(vezor_param_val_u, 18);
SIZE(vezor_param_roi_t, 13);
SIZE(vezor_param_cap_t, 12);
SIZE(vezor_param_item_t, 24);
/* The length byte at 1 and the 18-byte union at 2 end at exactly 20 bytes, so the record carries
   no padding. */
SIZE(vezor_ll_param_item_t, 20);
SIZE(vezor_frame_info_t, 100);
SIZE(vezor_filter_args_u, 4);
SIZE(vezor_dev_ver_u, 8);
SIZE(vezor_len_param_t, 84);
SIZE(vezor_dev_if_info_usb, 36);
SIZE(vezor_dev_if_info_eth, 40);
SIZE(vezor_cmap_cfg_t, 8);
SIZE(vezor_lens_calib_cfg_t, 3);
/* The compiler picks an enum's width; these checks hold it at 4 bytes. */
SIZE(vezor_dev_if_e, 4);
SIZE(vezor_dev_param_e, 4);
SIZE(vezor_filter_id_e, 4);

OFF(vezor_param_item_t, param_val_len, 4);
/* The length at 4 and the value at 5 show a one-byte length with no alignment gap before the
   18-byte union. */
OFF(vezor_param_item_t, param_val, 5);
OFF(vezor_ll_param_item_t, param_val_len, 1);
OFF(vezor_ll_param_item_t, param_val, 2);
OFF(vezor_param_roi_t, binning, 8);
OFF(vezor_param_roi_t, max_fsize, 9);
OFF(vezor_param_cap_t, max_intg_us, 8);
OFF(vezor_param_cap_t, sensor_board_type, 11);
OFF(vezor_param_val_u, cinfo.ID, 2);
OFF(vezor_param_val_u, cinfo.datasize, 14);
OFF(vezor_param_val_u, sync_delay.delay, 1);
OFF(vezor_param_val_u, calib_freq.freq, 2);
OFF(vezor_param_val_u, sys_calib_coeff.valid, 16);
OFF(vezor_param_val_u, sys_calib_coeff.frm_format, 17);
OFF(vezor_param_val_u, temp.ib_cal, 8);
OFF(vezor_param_val_u, chip_info.wafer_id, 4);
OFF(vezor_frame_info_t, frame_format, 4);
OFF(vezor_frame_info_t, width, 8);
OFF(vezor_frame_info_t, depth, 16);
OFF(vezor_frame_info_t, temp0, 20);
OFF(vezor_frame_info_t, rx_ts, 24);
OFF(vezor_frame_info_t, dist_is_z, 32);
OFF(vezor_frame_info_t, meta_size, 36);
OFF(vezor_frame_info_t, meta_intg, 40);
OFF(vezor_frame_info_t, reserved2, 44);
OFF(vezor_filter_args_u, depth_filter_strength, 1);
OFF(vezor_filter_args_u, scale_x1000, 2);
OFF(vezor_len_param_t, dcoef, 16);
OFF(vezor_len_param_t, n_dcoef, 80);

#if defined(__i386__)
/* The 32-bit x86 target: pointers are 4 bytes, 64-bit integers 4-aligned. */
SIZE(vezor_dev_t, 180);
/* With 4-byte pointers and 4-aligned 64-bit integers, these figures hold only when built with
   -m32. */
SIZE(vezor_dev_info_t, 960);
SIZE(vezor_dev_if_info_t, 44);
SIZE(vezor_dev_if_info_fil, 8);
SIZE(vezor_frame_t, 104);
SIZE(vezor_cap_cfg_t, 24);
SIZE(vezor_use_case_info_t, 32);
OFF(vezor_dev_t, if_info, 4);
/* if_info starts at 4 and is 44 bytes long, so product follows at 48; product, vendor and serial
   then take 32 bytes each. */
OFF(vezor_dev_t, product, 48);
OFF(vezor_dev_t, vendor, 80);
OFF(vezor_dev_t, serial, 112);
OFF(vezor_dev_t, dev_id, 144);
OFF(vezor_dev_t, version, 152);
OFF(vezor_dev_t, expath, 160);
OFF(vezor_dev_t, lock, 164);
OFF(vezor_dev_t, user_data0, 168);
OFF(vezor_dev_t, user_data1, 172);
OFF(vezor_dev_t, init_flag, 176);
/* init_flag at 176 and api_flag at 178 take two bytes each and close the 180-byte record. */
OFF(vezor_dev_t, api_flag, 178);
OFF(vezor_dev_info_t, id, 140);
OFF(vezor_dev_info_t, ver, 292);
OFF(vezor_dev_info_t, cap, 364);
OFF(vezor_dev_info_t, chip, 504);
OFF(vezor_dev_info_t, chip.type_id, 520);
OFF(vezor_dev_info_t, calib, 592);
OFF(vezor_dev_info_t, calib.timestamp, 608);
OFF(vezor_dev_info_t, lens, 876);
OFF(vezor_cap_cfg_t, en_save_manually, 12);
OFF(vezor_cap_cfg_t, fname_replay, 16);
OFF(vezor_cap_cfg_t, en_fdev_rewind, 20);
#endif

/* Enumerations whose values the interface fixes. */
VZ_SA(VEZOR_FILTER_ID_MEDIAN == 2 && VEZOR_FILTER_CNT == 3, "filter alias");
/* Renumbering or inserting an enumerator ahead of these values breaks the build. */
VZ_SA(VEZOR_CMAP_PRISM == 63 && VEZOR_CMAP_COUNT == 64, "palette count");
VZ_SA(FRAME_FMT_AB_DCSx4_RAW == 37 && FRAME_FMT_CNT == 38, "frame formats");
VZ_SA(DEV_RST_MCU == 8 && DEV_REG_IR_0 == 4, "reset and register targets");

/* The assertions produce no code or data; this single object gives the compiled file one symbol. */
int vz_layout_check_anchor;
