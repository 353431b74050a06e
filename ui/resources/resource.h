// Control identifiers of the MAIN dialog, shared by loader.rc and the code.
#pragma once

#define IDC_UPLOAD   1000
#define IDC_BROWSE   1001
#define IDC_FILENAME 1002
#define IDC_PROGRESS 1003
#define IDC_PORT     1004
#define IDC_STATUS   1005

// The STATION dialog's controls, shared by station.rc and the code. Each port's row is made at run
// time: its controls are IDC_ROW_* + the row's number (0 to 15).
#define IDC_ST_FILE     1100
#define IDC_ST_OPEN     1101
#define IDC_ST_IMAGE    1102
#define IDC_ST_EXPECTED 1103
#define IDC_ST_LOG      1104
#define IDC_ST_SERIAL   1105
#define IDC_ST_SUMMARY  1106
#define IDC_ST_START    1107
#define IDC_ST_STOP     1108
#define IDC_ROW_NAME     1200
#define IDC_ROW_STATE    1220
#define IDC_ROW_PROGRESS 1240
#define IDC_ROW_COUNTS   1260
#define IDC_ROW_CUE      1280
