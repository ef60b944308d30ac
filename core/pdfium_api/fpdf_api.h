/* The C interface of libpdfium.so, the page engine's PDF library.
 *
 * The engine loads the library at run time and binds every function below by
 * name, so names, argument types and calling convention follow the widely
 * used FPDF_ C interface exactly: a build of that interface for Linux can be
 * dropped in place of ours. Our own library implements every function
 * declared here (the engine's needs and a few close companions) and exports
 * nothing else.
 *
 * Conventions of the interface:
 * - Handles are opaque pointers; a null handle means "none" or "failed".
 * - FPDF_BOOL is 1 for success / true and 0 for failure / false.
 * - Page-space coordinates are PDF user space in points, y growing upwards.
 * - Rectangles in FS_RECTF are left, top, right, bottom (top > bottom in
 *   page space).
 * - Wide strings (FPDF_WIDESTRING, text buffers) are UTF-16LE code units;
 *   functions that fill a caller's buffer return the size in bytes the whole
 *   text needs including its terminating NUL, and write only when the buffer
 *   is large enough.
 * - No function throws or aborts on a damaged file; failures come back as a
 *   null handle, 0 / -1, or FPDF_GetLastError after a load.
 */
#ifndef VELLORA_PDFIUM_FPDF_API_H
#define VELLORA_PDFIUM_FPDF_API_H

#include <stddef.h>

#if defined(_WIN32)
#define FPDF_CALLCONV __stdcall
#else
#define FPDF_CALLCONV
#endif

#if defined(VL_PDFIUM_BUILDING)
#define FPDF_EXPORT __attribute__((visibility("default")))
#else
#define FPDF_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ------------------------------------------------------- */

typedef int FPDF_BOOL;
typedef int FPDF_RESULT;
typedef unsigned long FPDF_DWORD;
typedef float FS_FLOAT;
typedef unsigned short FPDF_WCHAR;
typedef const char* FPDF_BYTESTRING;
/* UTF-16LE, terminated by a 0 code unit. */
typedef const FPDF_WCHAR* FPDF_WIDESTRING;
typedef const char* FPDF_STRING;

/* Opaque handles. */
typedef struct fpdf_action_t__* FPDF_ACTION;
typedef struct fpdf_annotation_t__* FPDF_ANNOTATION;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;
typedef struct fpdf_bookmark_t__* FPDF_BOOKMARK;
typedef struct fpdf_dest_t__* FPDF_DEST;
typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_form_handle_t__* FPDF_FORMHANDLE;
typedef struct fpdf_link_t__* FPDF_LINK;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_pageobject_t__* FPDF_PAGEOBJECT;
typedef struct fpdf_schhandle_t__* FPDF_SCHHANDLE;
typedef struct fpdf_textpage_t__* FPDF_TEXTPAGE;

typedef struct _FS_MATRIX_ {
  float a;
  float b;
  float c;
  float d;
  float e;
  float f;
} FS_MATRIX;

typedef struct _FS_RECTF_ {
  float left;
  float top;
  float right;
  float bottom;
} *FS_LPRECTF, FS_RECTF;
typedef const FS_RECTF* FS_LPCRECTF;

typedef struct FS_SIZEF_ {
  float width;
  float height;
} *FS_LPSIZEF, FS_SIZEF;

typedef struct FS_POINTF_ {
  float x;
  float y;
} *FS_LPPOINTF, FS_POINTF;

typedef struct _FS_QUADPOINTSF {
  FS_FLOAT x1;
  FS_FLOAT y1;
  FS_FLOAT x2;
  FS_FLOAT y2;
  FS_FLOAT x3;
  FS_FLOAT y3;
  FS_FLOAT x4;
  FS_FLOAT y4;
} FS_QUADPOINTSF;

/* A reader the library pulls file bytes from while a document is open.
 * m_GetBlock copies `size` bytes at `position` into pBuf and returns non-zero
 * on success; it must stay valid until FPDF_CloseDocument. */
typedef struct {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* pBuf,
                    unsigned long size);
  void* m_Param;
} FPDF_FILEACCESS;

/* A sink the library pushes the bytes of a saved file into, in order.
 * WriteBlock returns non-zero on success. */
typedef struct FPDF_FILEWRITE_ {
  int version; /* 1 */
  int (*WriteBlock)(struct FPDF_FILEWRITE_* pThis, const void* pData,
                    unsigned long size);
} FPDF_FILEWRITE;

/* ---- Form-fill environment ---------------------------------------------
 * The host's callbacks for interactive forms. The engine only draws form
 * fields and never edits them, so it fills in `version` and leaves every
 * callback null; the layout is kept complete so that the record has the
 * size and order a full implementation expects. */
typedef struct _IPDF_JsPlatform IPDF_JSPLATFORM;
typedef struct _FPDF_SYSTEMTIME {
  unsigned short wYear;
  unsigned short wMonth;
  unsigned short wDayOfWeek;
  unsigned short wDay;
  unsigned short wHour;
  unsigned short wMinute;
  unsigned short wSecond;
  unsigned short wMilliseconds;
} FPDF_SYSTEMTIME;
typedef void (*TimerCallback)(int idEvent);

typedef struct _FPDF_FORMFILLINFO {
  int version; /* 1 or 2 */
  void (*Release)(struct _FPDF_FORMFILLINFO* pThis);
  void (*FFI_Invalidate)(struct _FPDF_FORMFILLINFO* pThis, FPDF_PAGE page,
                         double left, double top, double right, double bottom);
  void (*FFI_OutputSelectedRect)(struct _FPDF_FORMFILLINFO* pThis,
                                 FPDF_PAGE page, double left, double top,
                                 double right, double bottom);
  void (*FFI_SetCursor)(struct _FPDF_FORMFILLINFO* pThis, int nCursorType);
  int (*FFI_SetTimer)(struct _FPDF_FORMFILLINFO* pThis, int uElapse,
                      TimerCallback lpTimerFunc);
  void (*FFI_KillTimer)(struct _FPDF_FORMFILLINFO* pThis, int nTimerID);
  FPDF_SYSTEMTIME (*FFI_GetLocalTime)(struct _FPDF_FORMFILLINFO* pThis);
  void (*FFI_OnChange)(struct _FPDF_FORMFILLINFO* pThis);
  FPDF_PAGE (*FFI_GetPage)(struct _FPDF_FORMFILLINFO* pThis,
                           FPDF_DOCUMENT document, int nPageIndex);
  FPDF_PAGE (*FFI_GetCurrentPage)(struct _FPDF_FORMFILLINFO* pThis,
                                  FPDF_DOCUMENT document);
  int (*FFI_GetRotation)(struct _FPDF_FORMFILLINFO* pThis, FPDF_PAGE page);
  void (*FFI_ExecuteNamedAction)(struct _FPDF_FORMFILLINFO* pThis,
                                 FPDF_BYTESTRING namedAction);
  void (*FFI_SetTextFieldFocus)(struct _FPDF_FORMFILLINFO* pThis,
                                FPDF_WIDESTRING value, FPDF_DWORD valueLen,
                                FPDF_BOOL is_focus);
  void (*FFI_DoURIAction)(struct _FPDF_FORMFILLINFO* pThis,
                          FPDF_BYTESTRING bsURI);
  void (*FFI_DoGoToAction)(struct _FPDF_FORMFILLINFO* pThis, int nPageIndex,
                           int zoomMode, float* fPosArray, int sizeofArray);
  IPDF_JSPLATFORM* m_pJsPlatform;
  /* version 2 */
  FPDF_BOOL xfa_disabled;
  void (*FFI_DisplayCaret)(struct _FPDF_FORMFILLINFO* pThis, FPDF_PAGE page,
                           FPDF_BOOL bVisible, double left, double top,
                           double right, double bottom);
  int (*FFI_GetCurrentPageIndex)(struct _FPDF_FORMFILLINFO* pThis,
                                 FPDF_DOCUMENT document);
  void (*FFI_SetCurrentPage)(struct _FPDF_FORMFILLINFO* pThis,
                             FPDF_DOCUMENT document, int iCurPage);
  void (*FFI_GotoURL)(struct _FPDF_FORMFILLINFO* pThis, FPDF_DOCUMENT document,
                      FPDF_WIDESTRING wsURL);
  void (*FFI_GetPageViewRect)(struct _FPDF_FORMFILLINFO* pThis, FPDF_PAGE page,
                              double* left, double* top, double* right,
                              double* bottom);
  void (*FFI_PageEvent)(struct _FPDF_FORMFILLINFO* pThis, int page_count,
                        FPDF_DWORD event_type);
  FPDF_BOOL (*FFI_PopupMenu)(struct _FPDF_FORMFILLINFO* pThis, FPDF_PAGE page,
                             FPDF_WIDESTRING hWidget, int menuFlag, float x,
                             float y);
  void* (*FFI_OpenFile)(struct _FPDF_FORMFILLINFO* pThis, int fileFlag,
                        FPDF_WIDESTRING wsURL, const char* mode);
  void (*FFI_EmailTo)(struct _FPDF_FORMFILLINFO* pThis, void* fileHandler,
                      FPDF_WIDESTRING pTo, FPDF_WIDESTRING pSubject,
                      FPDF_WIDESTRING pCC, FPDF_WIDESTRING pBcc,
                      FPDF_WIDESTRING pMsg);
  void (*FFI_UploadTo)(struct _FPDF_FORMFILLINFO* pThis, void* fileHandler,
                       int fileFlag, FPDF_WIDESTRING uploadTo);
  int (*FFI_GetPlatform)(struct _FPDF_FORMFILLINFO* pThis, void* platform,
                         int length);
  int (*FFI_GetLanguage)(struct _FPDF_FORMFILLINFO* pThis, void* language,
                         int length);
  void* (*FFI_DownloadFromURL)(struct _FPDF_FORMFILLINFO* pThis,
                               FPDF_WIDESTRING URL);
  FPDF_BOOL (*FFI_PostRequestURL)(struct _FPDF_FORMFILLINFO* pThis,
                                  FPDF_WIDESTRING wsURL, FPDF_WIDESTRING wsData,
                                  FPDF_WIDESTRING wsContentType,
                                  FPDF_WIDESTRING wsEncode,
                                  FPDF_WIDESTRING wsHeader, void* response);
  FPDF_BOOL (*FFI_PutRequestURL)(struct _FPDF_FORMFILLINFO* pThis,
                                 FPDF_WIDESTRING wsURL, FPDF_WIDESTRING wsData,
                                 FPDF_WIDESTRING wsEncode);
  void (*FFI_OnFocusChange)(struct _FPDF_FORMFILLINFO* pThis,
                            FPDF_ANNOTATION annot, int page_index);
  void (*FFI_DoURIActionWithKeyboardModifier)(
      struct _FPDF_FORMFILLINFO* pThis, FPDF_BYTESTRING uri, int modifiers);
} FPDF_FORMFILLINFO;

/* ---- Constants --------------------------------------------------------- */

/* FPDF_GetLastError codes. */
#define FPDF_ERR_SUCCESS 0  /* no error */
#define FPDF_ERR_UNKNOWN 1  /* unknown error */
#define FPDF_ERR_FILE 2     /* file not found or could not be read */
#define FPDF_ERR_FORMAT 3   /* not a PDF, or damaged beyond repair */
#define FPDF_ERR_PASSWORD 4 /* password missing or wrong */
#define FPDF_ERR_SECURITY 5 /* unsupported security handler */
#define FPDF_ERR_PAGE 6     /* page not found or content error */

/* Render flags (FPDF_RenderPageBitmap, FPDF_FFLDraw). */
#define FPDF_ANNOT 0x01               /* draw annotations */
#define FPDF_LCD_TEXT 0x02
#define FPDF_NO_NATIVETEXT 0x04
#define FPDF_GRAYSCALE 0x08
#define FPDF_REVERSE_BYTE_ORDER 0x10  /* pixels as R, G, B, A instead of B, G, R, A */
#define FPDF_CONVERT_FILL_TO_STROKE 0x20
#define FPDF_DEBUG_INFO 0x80
#define FPDF_NO_CATCH 0x100
#define FPDF_RENDER_LIMITEDIMAGECACHE 0x200
#define FPDF_RENDER_FORCEHALFTONE 0x400
#define FPDF_PRINTING 0x800           /* print usage of optional content and annotations */
#define FPDF_RENDER_NO_SMOOTHTEXT 0x1000
#define FPDF_RENDER_NO_SMOOTHIMAGE 0x2000
#define FPDF_RENDER_NO_SMOOTHPATH 0x4000

/* Bitmap formats. */
#define FPDFBitmap_Unknown 0
#define FPDFBitmap_Gray 1
#define FPDFBitmap_BGR 2
#define FPDFBitmap_BGRx 3
#define FPDFBitmap_BGRA 4

/* Page object types. */
#define FPDF_PAGEOBJ_UNKNOWN 0
#define FPDF_PAGEOBJ_TEXT 1
#define FPDF_PAGEOBJ_PATH 2
#define FPDF_PAGEOBJ_IMAGE 3
#define FPDF_PAGEOBJ_SHADING 4
#define FPDF_PAGEOBJ_FORM 5

/* Search flags (FPDFText_FindStart). Without FPDF_CONSECUTIVE matches do not
 * overlap; a run of blanks in the query matches any run of blanks or line
 * breaks on the page. */
#define FPDF_MATCHCASE 0x00000001
#define FPDF_MATCHWHOLEWORD 0x00000002
#define FPDF_CONSECUTIVE 0x00000004

/* Action types (FPDFAction_GetType). */
#define PDFACTION_UNSUPPORTED 0
#define PDFACTION_GOTO 1
#define PDFACTION_REMOTEGOTO 2
#define PDFACTION_URI 3
#define PDFACTION_LAUNCH 4
#define PDFACTION_EMBEDDEDGOTO 5

/* Destination view kinds (FPDFDest_GetView). */
#define PDFDEST_VIEW_UNKNOWN_MODE 0
#define PDFDEST_VIEW_XYZ 1
#define PDFDEST_VIEW_FIT 2
#define PDFDEST_VIEW_FITH 3
#define PDFDEST_VIEW_FITV 4
#define PDFDEST_VIEW_FITR 5
#define PDFDEST_VIEW_FITB 6
#define PDFDEST_VIEW_FITBH 7
#define PDFDEST_VIEW_FITBV 8

/* Form types (FPDF_GetFormType). */
#define FORMTYPE_NONE 0
#define FORMTYPE_ACRO_FORM 1
#define FORMTYPE_XFA_FULL 2
#define FORMTYPE_XFA_FOREGROUND 3

/* Save flags (FPDF_SaveAsCopy). */
#define FPDF_INCREMENTAL 1
#define FPDF_NO_INCREMENTAL 2    /* whole file, the document's encryption kept */
#define FPDF_REMOVE_SECURITY 3   /* whole file, unencrypted */

/* Permission bits of FPDF_GetDocPermissions / FPDF_GetDocUserPermissions
 * are the PDF /P bits: 4 print, 8 modify, 16 copy, 32 annotate, 256 fill
 * forms, 512 extract for accessibility, 1024 assemble, 2048 high-quality
 * print. An unencrypted document, or one opened with its owner password,
 * reports every bit (0xFFFFFFFF) from FPDF_GetDocPermissions. */

/* ---- Library ------------------------------------------------------------ */

FPDF_EXPORT void FPDF_CALLCONV FPDF_InitLibrary(void);
FPDF_EXPORT void FPDF_CALLCONV FPDF_DestroyLibrary(void);
/* The code of the last failed load on this thread (FPDF_ERR_*). */
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetLastError(void);

/* ---- Documents ---------------------------------------------------------- */

FPDF_EXPORT FPDF_DOCUMENT FPDF_CALLCONV
FPDF_LoadCustomDocument(FPDF_FILEACCESS* pFileAccess, FPDF_BYTESTRING password);
/* The buffer must outlive the document. */
FPDF_EXPORT FPDF_DOCUMENT FPDF_CALLCONV
FPDF_LoadMemDocument(const void* data_buf, int size, FPDF_BYTESTRING password);
FPDF_EXPORT FPDF_DOCUMENT FPDF_CALLCONV
FPDF_LoadMemDocument64(const void* data_buf, size_t size,
                       FPDF_BYTESTRING password);
FPDF_EXPORT FPDF_DOCUMENT FPDF_CALLCONV FPDF_CreateNewDocument(void);
FPDF_EXPORT void FPDF_CALLCONV FPDF_CloseDocument(FPDF_DOCUMENT document);
/* Drops what the library's shared cache holds for the document: images
 * read and decoded, fonts, functions. Pages drawn later read them again.
 * The cache otherwise lets go of items only above 256 MB in all. */
FPDF_EXPORT void FPDF_CALLCONV FPDF_EmptyDocumentCache(FPDF_DOCUMENT document);
/* Lets go of the document's objects read from its file that nothing holds
 * now (no open page, font or image of the cache): they are read again when
 * next asked for. Nothing is let go from a document changed since it was
 * opened. Call it between pages, with no handle to an object (bookmark,
 * destination, link) of the document kept. */
FPDF_EXPORT void FPDF_CALLCONV FPDF_DropUnheldObjects(FPDF_DOCUMENT document);
/* The bytes the library's allocations hold now, for every document and
 * thread together, as its page budget counts them. */
FPDF_EXPORT size_t FPDF_CALLCONV FPDF_GetHeldBytes(void);
/* The most the calling thread's last page work (a render, a text page)
 * held at once beyond what the thread held as it began, a text page's
 * characters included, as the page budget counts it. */
FPDF_EXPORT size_t FPDF_CALLCONV FPDF_GetLastPagePeakBytes(void);

FPDF_EXPORT int FPDF_CALLCONV FPDF_GetPageCount(FPDF_DOCUMENT document);
/* Width and height of the page as shown: the crop box (within the media box)
 * with the page's /Rotate applied. Does not load the page. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_GetPageSizeByIndexF(
    FPDF_DOCUMENT document, int page_index, FS_SIZEF* size);
/* File version times ten (17 for PDF 1.7). */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_GetFileVersion(FPDF_DOCUMENT doc,
                                                        int* fileVersion);
/* An entry of the document information dictionary as UTF-16LE. */
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetMetaText(FPDF_DOCUMENT document,
                                                         FPDF_BYTESTRING tag,
                                                         void* buffer,
                                                         unsigned long buflen);
/* -1 for an unencrypted document, otherwise the standard handler's /R. */
FPDF_EXPORT int FPDF_CALLCONV FPDF_GetSecurityHandlerRevision(
    FPDF_DOCUMENT document);
/* The permissions of this opening: all bits with the owner password. */
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetDocPermissions(
    FPDF_DOCUMENT document);
/* The /P bits a user without the owner password gets, whatever was used. */
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetDocUserPermissions(
    FPDF_DOCUMENT document);
/* Signature fields that hold a signature value. */
FPDF_EXPORT int FPDF_CALLCONV FPDF_GetSignatureCount(FPDF_DOCUMENT document);
FPDF_EXPORT int FPDF_CALLCONV FPDF_GetFormType(FPDF_DOCUMENT document);

/* ---- Form-fill environment ---------------------------------------------- */

FPDF_EXPORT FPDF_FORMHANDLE FPDF_CALLCONV FPDFDOC_InitFormFillEnvironment(
    FPDF_DOCUMENT document, FPDF_FORMFILLINFO* formInfo);
FPDF_EXPORT void FPDF_CALLCONV
FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE hHandle);
/* Draws the page's form fields (widget annotations). While a document has a
 * form-fill environment, FPDF_RenderPageBitmap leaves its widgets to this
 * call, so rendering both draws each field once. */
FPDF_EXPORT void FPDF_CALLCONV FPDF_FFLDraw(FPDF_FORMHANDLE hHandle,
                                            FPDF_BITMAP bitmap, FPDF_PAGE page,
                                            int start_x, int start_y,
                                            int size_x, int size_y, int rotate,
                                            int flags);

/* ---- Pages -------------------------------------------------------------- */

FPDF_EXPORT FPDF_PAGE FPDF_CALLCONV FPDF_LoadPage(FPDF_DOCUMENT document,
                                                  int page_index);
FPDF_EXPORT void FPDF_CALLCONV FPDF_ClosePage(FPDF_PAGE page);
FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageWidthF(FPDF_PAGE page);
FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageHeightF(FPDF_PAGE page);
/* Quarter turns clockwise of the page's /Rotate: 0 to 3, -1 on failure. */
FPDF_EXPORT int FPDF_CALLCONV FPDFPage_GetRotation(FPDF_PAGE page);
/* The annotations of a page, widgets included, as the library loads them;
 * -1 when the page does not load. */
FPDF_EXPORT int FPDF_CALLCONV FPDFPage_GetAnnotCount(FPDF_PAGE page);
FPDF_EXPORT void FPDF_CALLCONV FPDFPage_SetRotation(FPDF_PAGE page, int rotate);

/* Page space <-> device. The device box starts at (start_x, start_y) and is
 * size_x by size_y pixels after the extra rotation `rotate` (quarter turns
 * clockwise); device y grows downwards. Device coordinates are rounded to the
 * nearest pixel. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_PageToDevice(FPDF_PAGE page,
                                                      int start_x, int start_y,
                                                      int size_x, int size_y,
                                                      int rotate, double page_x,
                                                      double page_y,
                                                      int* device_x,
                                                      int* device_y);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_DeviceToPage(FPDF_PAGE page,
                                                      int start_x, int start_y,
                                                      int size_x, int size_y,
                                                      int rotate, int device_x,
                                                      int device_y,
                                                      double* page_x,
                                                      double* page_y);

/* ---- Bitmaps and rendering ---------------------------------------------- */

FPDF_EXPORT FPDF_BITMAP FPDF_CALLCONV FPDFBitmap_Create(int width, int height,
                                                        int alpha);
/* first_scan null: the library allocates; stride 0: width times the bytes
 * per pixel. An external buffer must outlive the bitmap. */
FPDF_EXPORT FPDF_BITMAP FPDF_CALLCONV FPDFBitmap_CreateEx(int width, int height,
                                                          int format,
                                                          void* first_scan,
                                                          int stride);
FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetFormat(FPDF_BITMAP bitmap);
/* color is 0xAARRGGBB; the rectangle is clipped to the bitmap. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFBitmap_FillRect(FPDF_BITMAP bitmap,
                                                        int left, int top,
                                                        int width, int height,
                                                        FPDF_DWORD color);
FPDF_EXPORT void* FPDF_CALLCONV FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
FPDF_EXPORT void FPDF_CALLCONV FPDFBitmap_Destroy(FPDF_BITMAP bitmap);

/* Draws the page over the bitmap's contents; the page is laid out in the
 * device box as for FPDF_PageToDevice and clipped to the bitmap. A bitmap
 * that is a window of a larger page image gives exactly that window of the
 * larger render. */
FPDF_EXPORT void FPDF_CALLCONV FPDF_RenderPageBitmap(FPDF_BITMAP bitmap,
                                                     FPDF_PAGE page,
                                                     int start_x, int start_y,
                                                     int size_x, int size_y,
                                                     int rotate, int flags);

/* Rendering that tells how it ended, and that the caller can stop. The
 * library asks pause->NeedToPauseNow every few milliseconds while it draws,
 * possibly from a thread of its own, so the callback must be safe to call
 * from any thread; when it answers true the drawing stops and the call
 * answers FPDF_RENDER_TOBECONTINUED (FPDF_RenderPage_Continue draws the
 * page again from the start). FPDF_RENDER_FAILED: the page's data could not
 * be read, or drawing it needed more memory than one page may take (1 GiB);
 * the bitmap then holds what was drawn. Each start is ended with
 * FPDF_RenderPage_Close. */
#define FPDF_RENDER_READY 0
#define FPDF_RENDER_TOBECONTINUED 1
#define FPDF_RENDER_DONE 2
#define FPDF_RENDER_FAILED 3

typedef struct _IFSDK_PAUSE {
  int version; /* 1 */
  FPDF_BOOL (*NeedToPauseNow)(struct _IFSDK_PAUSE* pThis);
  void* user;
} IFSDK_PAUSE;

FPDF_EXPORT int FPDF_CALLCONV FPDF_RenderPageBitmap_Start(FPDF_BITMAP bitmap,
                                                          FPDF_PAGE page,
                                                          int start_x, int start_y,
                                                          int size_x, int size_y,
                                                          int rotate, int flags,
                                                          IFSDK_PAUSE* pause);
FPDF_EXPORT int FPDF_CALLCONV FPDF_RenderPage_Continue(FPDF_PAGE page,
                                                       IFSDK_PAUSE* pause);
FPDF_EXPORT void FPDF_CALLCONV FPDF_RenderPage_Close(FPDF_PAGE page);
/* Work on the calling thread that runs a page's content without a pause of
 * its own (page text, page objects, FPDF_FFLDraw, renders given no pause)
 * asks `pause` every few milliseconds whether to stop; stopped work answers
 * as a failure and keeps nothing it read. Null removes it. The pause must
 * stay valid while set, and is asked from another thread. */
FPDF_EXPORT void FPDF_CALLCONV FPDF_SetWorkPause(IFSDK_PAUSE* pause);

/* Ours: a work context, the library's state of its own (caches, fonts,
 * locks) that no other context shares, so that threads working in contexts
 * of their own never wait on each other. A document lives in the context
 * the calling thread used when it was loaded or created: every later call
 * on it (and on its pages, text pages and imports) must be made in that
 * context, and a context is used by one thread at a time. Null when none
 * can be made. */
FPDF_EXPORT void* FPDF_CALLCONV FPDF_NewWorkContext(void);
/* Ours: makes `context` the calling thread's until the next call; null
 * gives the thread back the library's shared context. Returns the one it
 * replaces. */
FPDF_EXPORT void* FPDF_CALLCONV FPDF_UseWorkContext(void* context);
/* Ours: frees a work context once every document in it is closed; the
 * thread that used it goes back to the shared context. */
FPDF_EXPORT void FPDF_CALLCONV FPDF_DropWorkContext(void* context);

/* ---- Page objects ------------------------------------------------------- */

FPDF_EXPORT int FPDF_CALLCONV FPDFPage_CountObjects(FPDF_PAGE page);
FPDF_EXPORT FPDF_PAGEOBJECT FPDF_CALLCONV FPDFPage_GetObject(FPDF_PAGE page,
                                                             int index);
FPDF_EXPORT int FPDF_CALLCONV FPDFPageObj_GetType(FPDF_PAGEOBJECT page_object);
/* The object's matrix in the space of the page or form that holds it. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV
FPDFPageObj_GetMatrix(FPDF_PAGEOBJECT page_object, FS_MATRIX* matrix);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFPageObj_GetBounds(
    FPDF_PAGEOBJECT page_object, float* left, float* bottom, float* right,
    float* top);
/* The four corners of the object's own box after its transformation. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFPageObj_GetRotatedBounds(
    FPDF_PAGEOBJECT page_object, FS_QUADPOINTSF* quad_points);
FPDF_EXPORT int FPDF_CALLCONV FPDFFormObj_CountObjects(FPDF_PAGEOBJECT form_object);
FPDF_EXPORT FPDF_PAGEOBJECT FPDF_CALLCONV
FPDFFormObj_GetObject(FPDF_PAGEOBJECT form_object, unsigned long index);

/* ---- Page text ---------------------------------------------------------- */

FPDF_EXPORT FPDF_TEXTPAGE FPDF_CALLCONV FPDFText_LoadPage(FPDF_PAGE page);
FPDF_EXPORT void FPDF_CALLCONV FPDFText_ClosePage(FPDF_TEXTPAGE text_page);
/* Characters in reading order; spaces between words and "\r\n" between
 * lines that the page does not hold are generated. -1 on error. */
FPDF_EXPORT int FPDF_CALLCONV FPDFText_CountChars(FPDF_TEXTPAGE text_page);
FPDF_EXPORT unsigned int FPDF_CALLCONV FPDFText_GetUnicode(FPDF_TEXTPAGE text_page,
                                                           int index);
/* 1 generated, 0 from the page, -1 bad index. */
FPDF_EXPORT int FPDF_CALLCONV FPDFText_IsGenerated(FPDF_TEXTPAGE text_page,
                                                   int index);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFText_GetCharBox(FPDF_TEXTPAGE text_page,
                                                        int index, double* left,
                                                        double* right,
                                                        double* bottom,
                                                        double* top);
/* The character's box from the font's ascent to its descent. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFText_GetLooseCharBox(
    FPDF_TEXTPAGE text_page, int index, FS_RECTF* rect);
/* The loose boxes of characters start..start+count-1 (count -1: to the end)
 * on the device box of `page`, the page the text page was loaded from: four
 * ints per character in `boxes`, the device points FPDF_PageToDevice gives
 * for the (left, bottom) and (right, top) corners of its
 * FPDFText_GetLooseCharBox. A character without a box, or a corner
 * FPDF_PageToDevice refuses, gives INT_MIN four times. Returns the number
 * of characters written; -1 for a bad argument. */
FPDF_EXPORT int FPDF_CALLCONV FPDFText_GetLooseCharDeviceBoxes(
    FPDF_TEXTPAGE text_page, FPDF_PAGE page, int start, int count, int start_x,
    int start_y, int size_x, int size_y, int rotate, int* boxes);
/* Rectangles covering characters start..start+count-1, one per line piece;
 * count -1 means to the end. The rectangles are kept for FPDFText_GetRect. */
FPDF_EXPORT int FPDF_CALLCONV FPDFText_CountRects(FPDF_TEXTPAGE text_page,
                                                  int start_index, int count);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFText_GetRect(FPDF_TEXTPAGE text_page,
                                                     int rect_index,
                                                     double* left, double* top,
                                                     double* right,
                                                     double* bottom);

/* ---- Search ------------------------------------------------------------- */

FPDF_EXPORT FPDF_SCHHANDLE FPDF_CALLCONV FPDFText_FindStart(
    FPDF_TEXTPAGE text_page, FPDF_WIDESTRING findwhat, unsigned long flags,
    int start_index);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFText_FindNext(FPDF_SCHHANDLE handle);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFText_FindPrev(FPDF_SCHHANDLE handle);
FPDF_EXPORT int FPDF_CALLCONV FPDFText_GetSchResultIndex(FPDF_SCHHANDLE handle);
FPDF_EXPORT int FPDF_CALLCONV FPDFText_GetSchCount(FPDF_SCHHANDLE handle);
FPDF_EXPORT void FPDF_CALLCONV FPDFText_FindClose(FPDF_SCHHANDLE handle);

/* ---- Links, actions, destinations, bookmarks ---------------------------- */

FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFLink_Enumerate(FPDF_PAGE page,
                                                       int* start_pos,
                                                       FPDF_LINK* link_annot);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFLink_GetAnnotRect(FPDF_LINK link_annot,
                                                          FS_RECTF* rect);
FPDF_EXPORT FPDF_DEST FPDF_CALLCONV FPDFLink_GetDest(FPDF_DOCUMENT document,
                                                     FPDF_LINK link);
FPDF_EXPORT FPDF_ACTION FPDF_CALLCONV FPDFLink_GetAction(FPDF_LINK link);

FPDF_EXPORT unsigned long FPDF_CALLCONV FPDFAction_GetType(FPDF_ACTION action);
FPDF_EXPORT FPDF_DEST FPDF_CALLCONV FPDFAction_GetDest(FPDF_DOCUMENT document,
                                                       FPDF_ACTION action);
/* The URI's bytes with a terminating NUL; 0 when the action has none. */
FPDF_EXPORT unsigned long FPDF_CALLCONV
FPDFAction_GetURIPath(FPDF_DOCUMENT document, FPDF_ACTION action, void* buffer,
                      unsigned long buflen);

FPDF_EXPORT int FPDF_CALLCONV FPDFDest_GetDestPageIndex(FPDF_DOCUMENT document,
                                                        FPDF_DEST dest);
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDFDest_GetView(FPDF_DEST dest,
                                                         unsigned long* pNumParams,
                                                         FS_FLOAT* pParams);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFDest_GetLocationInPage(
    FPDF_DEST dest, FPDF_BOOL* hasXVal, FPDF_BOOL* hasYVal,
    FPDF_BOOL* hasZoomVal, FS_FLOAT* x, FS_FLOAT* y, FS_FLOAT* zoom);

/* bookmark null: the first top-level entry. */
FPDF_EXPORT FPDF_BOOKMARK FPDF_CALLCONV
FPDFBookmark_GetFirstChild(FPDF_DOCUMENT document, FPDF_BOOKMARK bookmark);
FPDF_EXPORT FPDF_BOOKMARK FPDF_CALLCONV
FPDFBookmark_GetNextSibling(FPDF_DOCUMENT document, FPDF_BOOKMARK bookmark);
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDFBookmark_GetTitle(FPDF_BOOKMARK bookmark,
                                                              void* buffer,
                                                              unsigned long buflen);
FPDF_EXPORT FPDF_DEST FPDF_CALLCONV FPDFBookmark_GetDest(FPDF_DOCUMENT document,
                                                         FPDF_BOOKMARK bookmark);
FPDF_EXPORT FPDF_ACTION FPDF_CALLCONV FPDFBookmark_GetAction(FPDF_BOOKMARK bookmark);

/* ---- Page assembly and saving ------------------------------------------- */

/* Copies the listed pages of src_doc, in list order, into dest_doc starting
 * at `index`. page_indices null copies every page. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_ImportPagesByIndex(
    FPDF_DOCUMENT dest_doc, FPDF_DOCUMENT src_doc, const int* page_indices,
    unsigned long length, int index);
/* Moves the listed pages so that they stand, in list order, from
 * dest_page_index on; the other pages keep their order. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_MovePages(FPDF_DOCUMENT document,
                                                   const int* page_indices,
                                                   unsigned long page_indices_len,
                                                   int dest_page_index);
FPDF_EXPORT void FPDF_CALLCONV FPDFPage_Delete(FPDF_DOCUMENT document,
                                               int page_index);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_SaveAsCopy(FPDF_DOCUMENT document,
                                                    FPDF_FILEWRITE* pFileWrite,
                                                    FPDF_DWORD flags);

/* Our own: a whole unencrypted copy, as FPDF_SaveAsCopy with
 * FPDF_REMOVE_SECURITY writes it, finished in the same write: the hidden
 * content chosen removed, then, when user_password is given, protected with
 * the standard security handler (revision 6, AES-256) under the two
 * passwords (UTF-8) and the permission bits. One write, where cleaning or
 * protecting the saved bytes afterwards wrote, read and wrote the file
 * again. */
typedef struct FPDF_SAVE_FINISH_ {
  int version; /* 1 */
  FPDF_BOOL clean_metadata;
  FPDF_BOOL clean_scripts;
  FPDF_BOOL clean_attachments;
  FPDF_BYTESTRING user_password; /* null: written unencrypted */
  FPDF_BYTESTRING owner_password;
  unsigned long permissions;
} FPDF_SAVE_FINISH;
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_SaveAsCopyFinished(FPDF_DOCUMENT document,
                                                            FPDF_FILEWRITE* pFileWrite,
                                                            const FPDF_SAVE_FINISH* finish);

/* Our own: why the last FPDF_SaveAsCopy or FPDF_SaveAsCopyFinished of this
 * document that failed refused to write it (an object a kept page draws
 * that cannot be read), as UTF-8 with its NUL; the length with the NUL, 0
 * when that save did not refuse. Copied only when `buflen` holds it all.
 * `page`, when given, receives the 0-based index of the page that draws
 * it, or -1. */
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetSaveRefusal(FPDF_DOCUMENT document, char* buffer,
                                                            unsigned long buflen, int* page);

/* Our own: the pages the refusal FPDF_GetSaveRefusal gives names, every
 * page of the output that draws what cannot be read, as runs of 0-based
 * first and last page, ascending (the first few runs). Returns the number
 * of runs, 0 when that save named no pages; copies them into `runs` (two
 * ints a run) only when `max_runs` holds them all. `named`, when given,
 * receives how many pages the runs of the whole list hold, and
 * `others_save` whether the save goes through with every one of them left
 * out. */
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetSaveRefusalPages(FPDF_DOCUMENT document, int* runs,
                                                                 unsigned long max_runs, unsigned long* named,
                                                                 FPDF_BOOL* others_save);

/* Our own: counts, without writing anything, the hidden content that
 * FPDF_SaveAsCopyFinished would clean out of this document's whole copy
 * (its pages as they stand now), by kind: entries of the document
 * information that are not empty strings; metadata streams; /PieceInfo and
 * /Thumb entries; JavaScript and rendition actions holding /JS; opening
 * actions other than a plain GoTo or a script, and automatic actions that
 * are not scripts; embedded files and file-attachment annotations holding
 * /FS. False, with counts untouched, where such a save would fail. */
typedef struct FPDF_HIDDEN_COUNTS_ {
  int version; /* 1 */
  unsigned long long info_entries;
  unsigned long long xmp_streams;
  unsigned long long private_data;
  unsigned long long scripts;
  unsigned long long auto_actions;
  unsigned long long attachments;
} FPDF_HIDDEN_COUNTS;
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_CountHiddenContent(FPDF_DOCUMENT document,
                                                            FPDF_HIDDEN_COUNTS* counts);

/* Our own: whether the document is shown as the object model reads its
 * file: MuPDF is given the model's objects and its walk of them lists the
 * model's pages. False where MuPDF shows its own reading of the file (the
 * model cannot read it, finds no page in it or numbers an object past what
 * MuPDF holds) and where MuPDF's walk of the model's page tree listed other
 * pages than the model's when the file was opened. */
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDF_IsShownAsRead(FPDF_DOCUMENT document);

#ifdef __cplusplus
}
#endif

#endif /* VELLORA_PDFIUM_FPDF_API_H */
