; The Windows installer: a per-user installation (no administrator rights) of Tevano.exe, its
; DLLs and data, a Start-menu entry and an uninstaller. The uninstaller keeps the user's store
; (device id and branch) unless asked to remove it (its options page's box, or /REMOVEDATA when
; silent).
;   makensis -DVERSION=2.1.1 -DDIST=<deployed folder> -DOUTFILE=<setup.exe> -DICON=<app.ico>
;            -DWIZARD_BITMAP=<164x314 .bmp> tevano.nsi

; A 64-bit installer for a 64-bit program (and Wine runs it without its 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "nsDialogs.nsh"

!define APP "Tevano"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
; Where the app keeps its store and its media cache (Qt's local application data).
!define APP_DATA "$LOCALAPPDATA\${APP}\${APP}"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "Software\${APP}" "InstallDir"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP} kurulumu"
VIAddVersionKey /LANG=0 "CompanyName" "${APP}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${APP}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
; Tevano's own picture on the welcome and finish pages, not NSIS's.
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"

; The texts of every page shown are our own: NSIS's Turkish ones carry typos ("bilgisayariniza"
; with a double blank, "şeçiniz", "Litfen", "Tamamlandır").
!define MUI_WELCOMEPAGE_TITLE "Tevano kurulumuna hoş geldiniz"
!define MUI_WELCOMEPAGE_TEXT "Bu sihirbaz Tevano'yu bilgisayarınıza kuracak. Kurulum için yönetici yetkisi gerekmez.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_HEADER_TEXT "Kurulum klasörü"
!define MUI_PAGE_HEADER_SUBTEXT "Tevano'nun kurulacağı klasörü seçin."
!define MUI_DIRECTORYPAGE_TEXT_TOP "Tevano aşağıdaki klasöre kurulacak. Başka bir klasöre kurmak için Gözat düğmesine basıp o klasörü seçin. $_CLICK"
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Hedef klasör"
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_HEADER_TEXT "Kuruluyor"
!define MUI_PAGE_HEADER_SUBTEXT "Tevano kurulurken lütfen bekleyin."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kurulum tamamlandı"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "Tevano bilgisayarınıza yüklendi."
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Kurulum tamamlandı"
!define MUI_FINISHPAGE_TEXT "Tevano bilgisayarınıza yüklendi."
!define MUI_FINISHPAGE_RUN "$INSTDIR\Tevano.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Tevano'yu başlat"
!insertmacro MUI_PAGE_FINISH

!define MUI_WELCOMEPAGE_TITLE "Tevano'yu kaldırma"
!define MUI_WELCOMEPAGE_TEXT "Bu sihirbaz Tevano'yu bilgisayarınızdan kaldıracak. Başlamadan önce Tevano'yu kapatın.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_UNPAGE_WELCOME
; The options on a page of their own, its box as wide as the page, so its text is never cut off
; (the components page's tree leaves it a third of the width).
UninstPage custom un.OptionsPage un.OptionsPageLeave
!define MUI_PAGE_HEADER_TEXT "Kaldırılıyor"
!define MUI_PAGE_HEADER_SUBTEXT "Tevano kaldırılırken lütfen bekleyin."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kaldırma tamamlandı"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "Tevano bilgisayarınızdan kaldırıldı."
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Kaldırma tamamlandı"
!define MUI_FINISHPAGE_TEXT "Tevano bilgisayarınızdan kaldırıldı."
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "Turkish"

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; A previous installation's files go first, so nothing of an older version stays behind.
  RMDir /r "$INSTDIR\data"
  RMDir /r "$INSTDIR\plugins"
  RMDir /r "$INSTDIR\qml"
  File /r "${DIST}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Tevano.exe"
  WriteRegStr HKCU "Software\${APP}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tevano.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; The size the Apps list shows, in KB: what the installed folder holds now.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "un.${APP}" SecProgram
  SectionIn RO
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP}.lnk"
  RMDir /r "$INSTDIR"
  ; The media cache is only a copy of what the backend serves.
  RMDir /r "${APP_DATA}\cache"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${APP}"
SectionEnd

Section /o "un.Kayıtlı şube ve cihaz bilgileri" SecStore
  SetShellVarContext current
  RMDir /r "${APP_DATA}"
  RMDir "$LOCALAPPDATA\${APP}"
SectionEnd

Function un.onInit
  ; A silent uninstall removes the store only when asked to.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecStore} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Var OptionsStoreBox

Function un.OptionsPage
  !insertmacro MUI_HEADER_TEXT "Kaldırma seçenekleri" "Tevano'yla birlikte silinecekleri seçin."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 10u "Tevano şu klasörden kaldırılacak:"
  Pop $0
  ${NSD_CreateText} 0 12u 100% 12u "$INSTDIR"
  Pop $0
  SendMessage $0 ${EM_SETREADONLY} 1 0
  ${NSD_CreateLabel} 0 32u 100% 10u "Önbelleğe alınan şarkılar ve anonslar da silinir."
  Pop $0
  ${NSD_CreateCheckbox} 0 50u 100% 12u "Kayıtlı şube ve cihaz bilgileri"
  Pop $OptionsStoreBox
  ${If} ${SectionIsSelected} ${SecStore}
    ${NSD_Check} $OptionsStoreBox
  ${EndIf}
  ${NSD_CreateLabel} 12u 64u -12u 24u "Cihaz kimliği ve kayıtlı şube de silinir; uygulama yeniden kurulduğunda şube kodu yeniden istenir."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function un.OptionsPageLeave
  ${NSD_GetState} $OptionsStoreBox $0
  ${If} $0 == ${BST_CHECKED}
    SectionSetFlags ${SecStore} ${SF_SELECTED}
  ${Else}
    SectionSetFlags ${SecStore} 0
  ${EndIf}
FunctionEnd
