@echo off
rem Runs ornek.exe with as many command-line entries as the first argument
rem says, its own name included: "entries 1001" reaches the gated branch,
rem "entries 1000" does not. The entries are all "x"; only their count matters.
setlocal EnableDelayedExpansion
set count=%~1
if "%count%"=="" set count=1
set entries=
for /l %%i in (2,1,%count%) do set entries=!entries! x
echo ornek.exe with %count% entries:
"%~dp0..\ornek.exe"!entries!
echo exit status !errorlevel!
