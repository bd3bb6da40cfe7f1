; The Windows installer: the service for the current user, no administrator
; rights. Installs the installed tree's bin/ (the programs and every DLL
; they load) into %LOCALAPPDATA%\Programs\Tarn, starts the LServer at logon
; through its launcher (a per-user Run entry), and registers an uninstaller
; that takes all of it away again. Built by makensis:
;   makensis -DVERSION=6.1.0 -DBINDIR=<prefix>/bin -DOUTFILE=<setup.exe> tarn.nsi
; Silent: setup.exe /S [/D=folder], uninstall.exe /S.
Unicode true
!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=...)"
!endif
!ifndef BINDIR
  !error "BINDIR is not defined (-DBINDIR=<installed prefix>/bin)"
!endif
!ifndef OUTFILE
  !define OUTFILE "tarn-${VERSION}-setup.exe"
!endif

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarn"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Tarn LServer"
; What a client runs when nobody answers: the launcher starts lserver.exe
; detached from its own folder and returns.
!define LAUNCH_CLASS "meridian/repos/tools/kestrel/bcast/bcserver/LocalServer"

Name "Tarn ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Tarn"
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Tarn"
  SetShellVarContext current
  ; The per-user programs folder, when this makes it, goes with the uninstall.
  IfFileExists "$LOCALAPPDATA\Programs\*.*" +2 0
    StrCpy $0 1
  SetOutPath "$INSTDIR"
  File "${BINDIR}\lserver.exe"
  File "${BINDIR}\jvhost61.exe"
  File "${BINDIR}\tarn.exe"
  File "${BINDIR}\*.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\jvhost61.exe" ${LAUNCH_CLASS}'
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Tarn ${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  StrCmp $0 1 0 +2
    WriteRegDWORD HKCU "${UNINST_KEY}" "MadeProgramsFolder" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  ; A running LServer of this folder holds its files: ask it to stop first
  ; (the default port's; others end by their idle exit or at log-off).
  IfFileExists "$INSTDIR\tarn.exe" 0 +2
    ExecWait '"$INSTDIR\tarn.exe" stop'
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ReadRegDWORD $0 HKCU "${UNINST_KEY}" "MadeProgramsFolder"
  DeleteRegKey HKCU "${UNINST_KEY}"
  Delete "$INSTDIR\lserver.exe"
  Delete "$INSTDIR\jvhost61.exe"
  Delete "$INSTDIR\tarn.exe"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: nothing the user put there goes with it.
  RMDir "$INSTDIR"
  StrCmp $0 1 0 +2
    RMDir "$LOCALAPPDATA\Programs"
  ; The launched LServer's log goes too; the user's configuration
  ; (%APPDATA%\tarn\lserver.conf, written by hand) stays.
  Delete "$LOCALAPPDATA\tarn\lserver.log"
  Delete "$LOCALAPPDATA\tarn\lserver.log.1"
  RMDir "$LOCALAPPDATA\tarn"
SectionEnd
