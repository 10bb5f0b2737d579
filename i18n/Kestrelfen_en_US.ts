<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CloseChoiceDialog</name>
    <message>
        <source>Close Kestrelfen</source>
        <translation>Close Kestrelfen</translation>
    </message>
    <message>
        <source>Close the window, or quit Kestrelfen?</source>
        <translation>Close the window, or quit Kestrelfen?</translation>
    </message>
    <message>
        <source>There is no system tray on this desktop, so Kestrelfen has nowhere to sit while it runs.

Quitting unmounts every connected device and drops all connections.

Hiding keeps them running. Start Kestrelfen again to bring this window back.</source>
        <translation>There is no system tray on this desktop, so Kestrelfen has nowhere to sit while it runs.

Quitting unmounts every connected device and drops all connections.

Hiding keeps them running. Start Kestrelfen again to bring this window back.</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Hide</translation>
    </message>
</context>
<context>
    <name>DeviceList</name>
    <message>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <source>Kestrelfen is listening for other machines on this network. Start it on one of them and it shows up here.</source>
        <translation>Kestrelfen is listening for other machines on this network. Start it on one of them and it shows up here.</translation>
    </message>
    <message>
        <source>Some networks block automatic discovery.</source>
        <translation>Some networks block automatic discovery.</translation>
    </message>
    <message>
        <source>Connect by IP…</source>
        <translation>Connect by IP…</translation>
    </message>
</context>
<context>
    <name>DeviceModel</name>
    <message>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <source>1 device</source>
        <translation>1 device</translation>
    </message>
    <message>
        <source>%1 devices</source>
        <translation>%1 devices</translation>
    </message>
    <message>
        <source>mounting · %1</source>
        <translation>mounting · %1</translation>
    </message>
</context>
<context>
    <name>DeviceRow</name>
    <message>
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
</context>
<context>
    <name>ManualConnectDialog</name>
    <message>
        <source>Connect to a Device</source>
        <translation>Connect to a Device</translation>
    </message>
    <message>
        <source>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</source>
        <translation>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</translation>
    </message>
    <message>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Clear the address</source>
        <translation>Clear the address</translation>
    </message>
    <message>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <source>IP address</source>
        <translation>IP address</translation>
    </message>
    <message>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <source>Device List</source>
        <translation>Device List</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
</context>
</TS>
