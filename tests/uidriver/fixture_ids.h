/* Numbers of the fixture window's controls and commands; shared by the
   resource script and the program, so only #defines here. */
#ifndef UIDRIVER_FIXTURE_IDS_H
#define UIDRIVER_FIXTURE_IDS_H

#define IDD_FIXTURE 100
#define IDR_FIXTURE_MENU 200

#define IDC_INPUT 101     /* edit with a Chinese text */
#define IDC_LOG 102       /* multi-line read-only edit */
#define IDC_ASK 103       /* Yes/No message box */
#define IDC_ERROR 104     /* OK message box with the error icon */
#define IDC_OPEN 105      /* open-file dialog */
#define IDC_DISABLED 106  /* starts disabled */
#define IDC_HIDDEN 107    /* starts hidden */
#define IDC_EXIT 108      /* ends the program with the chosen exit code */
#define IDC_BAUD 110      /* drop-down list with item data */
#define IDC_PROGRESS 111
#define IDC_STATUS 112
#define IDC_MOVE_FOCUS 113 /* gives the focus to the combo box */
#define IDC_TOGGLE 114    /* enables 106 and shows 107, and back */
#define IDC_RESULT 115    /* what the last action did */

#define IDM_COUNT 201     /* counts its own arrivals */
#define IDM_EXIT 202      /* ends the program with the chosen exit code */
#define IDM_HOLD 203      /* takes 8 events, 2 waiting threads and 4 MiB of touched memory */
#define IDM_RELEASE 204   /* gives all of it back */

#endif
