; The Windows installer: a per-user installation (no administrator rights) of Tevano.exe, its
; DLLs and data, a Start-menu entry and an uninstaller. The uninstaller keeps the user's store
; (device id and branch) unless asked to remove it (the page's box, or /REMOVEDATA when silent).
;   makensis -DVERSION=2.1.1 -DDIST=<deployed folder> -DOUTFILE=<setup.exe> tevano.nsi

; A 64-bit installer for a 64-bit program (and Wine runs it without its 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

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
!define MUI_FINISHPAGE_RUN "$INSTDIR\Tevano.exe"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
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

LangString DESC_SecStore ${LANG_TURKISH} "Cihaz kimliği ve kayıtlı şube de silinir; uygulama yeniden kurulduğunda şube kodu yeniden istenir."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecStore} $(DESC_SecStore)
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  ; A silent uninstall removes the store only when asked to.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecStore} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
