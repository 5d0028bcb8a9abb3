@echo off
rem Command 1 of NOTES001.dta; runs in C:\Example\APPNOTES\.
echo notes installed> notes.txt
exit /b 0
