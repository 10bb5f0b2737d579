<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CloseChoiceDialog</name>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="8"/>
        <source>Close Kestrelfen</source>
        <translation>Close Kestrelfen</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="12"/>
        <source>Close the window, or quit Kestrelfen?</source>
        <translation>Close the window, or quit Kestrelfen?</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="13"/>
        <source>There is no system tray on this desktop, so Kestrelfen has nowhere to sit while it runs.

Quitting unmounts every connected device and drops all connections.

Hiding keeps them running. Start Kestrelfen again to bring this window back.</source>
        <translation>There is no system tray on this desktop, so Kestrelfen has nowhere to sit while it runs.

Quitting unmounts every connected device and drops all connections.

Hiding keeps them running. Start Kestrelfen again to bring this window back.</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="22"/>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="23"/>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="24"/>
        <source>Hide</source>
        <translation>Hide</translation>
    </message>
</context>
<context>
    <name>DesktopMode</name>
    <message>
        <location filename="../app/desktopmode.cpp" line="55"/>
        <source>Kestrelfen is already running; its window was brought forward.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DeviceList</name>
    <message>
        <location filename="../ui/devicelist.cpp" line="40"/>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <location filename="../ui/devicelist.cpp" line="43"/>
        <source>Kestrelfen is listening for other machines on this network. Start it on one of them and it shows up here.</source>
        <translation>Kestrelfen is listening for other machines on this network. Start it on one of them and it shows up here.</translation>
    </message>
    <message>
        <location filename="../ui/devicelist.cpp" line="79"/>
        <source>Some networks block automatic discovery.</source>
        <translation>Some networks block automatic discovery.</translation>
    </message>
    <message>
        <location filename="../ui/devicelist.cpp" line="83"/>
        <source>Connect by IP…</source>
        <translation>Connect by IP…</translation>
    </message>
</context>
<context>
    <name>DeviceMenu</name>
    <message>
        <location filename="../ui/devicemenu.cpp" line="13"/>
        <source>Device actions</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="17"/>
        <source>&amp;Open folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="20"/>
        <source>Copy folder &amp;path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="24"/>
        <source>Copy &amp;address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="30"/>
        <source>&amp;Retry</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="33"/>
        <source>&amp;Mount</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="36"/>
        <source>&amp;Reconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="39"/>
        <source>&amp;Disconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="42"/>
        <source>Pa&amp;ir…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="44"/>
        <source>&amp;Unpair</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="47"/>
        <source>&amp;Forget</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DeviceModel</name>
    <message>
        <location filename="../ui/devicemodel.cpp" line="39"/>
        <source>Encrypted · paired</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="40"/>
        <source>Not protected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="41"/>
        <source>Identity changed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="51"/>
        <source>Paired with this PC: what you exchange is encrypted, and nobody else can pose as it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="53"/>
        <source>Not paired: others on this network can see what you exchange. Pair with it to encrypt it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="56"/>
        <source>This is not the device you paired with, though it uses its name: another machine may be posing as it. Pair with it again only if you can check the code on it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="184"/>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="186"/>
        <source>1 device</source>
        <translation>1 device</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="187"/>
        <source>%1 devices</source>
        <translation>%1 devices</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="202"/>
        <source>%1 mounted</source>
        <translation>%1 mounted</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="203"/>
        <source>%1 mounting</source>
        <translation>%1 mounting</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="204"/>
        <source>%1 not responding</source>
        <translation>%1 not responding</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="205"/>
        <source>%1 offline</source>
        <translation>%1 offline</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="206"/>
        <source>%1 failed</source>
        <translation>%1 failed</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="207"/>
        <source>%1 waiting for you</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="210"/>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="503"/>
        <source>mounting · %1</source>
        <translation>mounting · %1</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="505"/>
        <source>Not responding</source>
        <translation>Not responding</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="506"/>
        <source>Offline</source>
        <translation>Offline</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="507"/>
        <source>Waiting for you to allow it</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DeviceRow</name>
    <message>
        <location filename="../ui/devicerow.cpp" line="121"/>
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
    <message>
        <location filename="../ui/devicerow.cpp" line="128"/>
        <source>Mount</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicerow.cpp" line="132"/>
        <source>Mount %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FeedbackDialog</name>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="42"/>
        <source>Send feedback / bug report</source>
        <translation>Send feedback / bug report</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="46"/>
        <source>Tell us what went wrong, or what you would like to see. Everything here is optional - send whatever you can.</source>
        <translation>Tell us what went wrong, or what you would like to see. Everything here is optional - send whatever you can.</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="53"/>
        <source>This copy of Kestrelfen has no feedback address set up, so it cannot send reports. Save the report as a file instead, and pass it on by e-mail or chat.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="62"/>
        <source>Your email</source>
        <translation>Your email</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="67"/>
        <source>So we can reply. Leave blank to stay anonymous</source>
        <translation>So we can reply. Leave blank to stay anonymous</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="69"/>
        <source>Description</source>
        <translation>Description</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="74"/>
        <source>What happened, or what would you like to see?</source>
        <translation>What happened, or what would you like to see?</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="78"/>
        <source>Attach log</source>
        <translation>Attach log</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="80"/>
        <source>The log describes this run and the one before it: the devices they found, the mounts they made, and anything that failed. It carries names of files and folders from the folder you share.</source>
        <translation>The log describes this run and the one before it: the devices they found, the mounts they made, and anything that failed. It carries names of files and folders from the folder you share.</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="85"/>
        <source>Send feedback</source>
        <translation>Send feedback</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="85"/>
        <source>Save report</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="87"/>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="208"/>
        <source>No feedback address set up</source>
        <translation>No feedback address set up</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="220"/>
        <source>Feedback address unusable</source>
        <translation>Feedback address unusable</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="225"/>
        <source>Feedback token unusable</source>
        <translation>Feedback token unusable</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="272"/>
        <source>Sending...</source>
        <translation>Sending...</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="290"/>
        <source>the service did not answer in time</source>
        <translation>the service did not answer in time</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="295"/>
        <source>the service answered %1</source>
        <translation>the service answered %1</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="300"/>
        <source>the feedback service</source>
        <translation>the feedback service</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="310"/>
        <source>Could not send: %1</source>
        <translation>Could not send: %1</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="364"/>
        <source>Could not save: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="368"/>
        <source>Saved as %1

Attach this file to an e-mail or message to the makers.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="371"/>
        <source>Saved</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="372"/>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FirstStartDialog</name>
    <message>
        <location filename="../ui/firststartdialog.cpp" line="9"/>
        <source>Welcome to Kestrelfen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/firststartdialog.cpp" line="13"/>
        <source>This PC now shares a folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/firststartdialog.cpp" line="16"/>
        <source>Every device on this network that runs Kestrelfen can open and copy the files in it, but change nothing.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/firststartdialog.cpp" line="18"/>
        <source>Every device on this network that runs Kestrelfen can open, change and delete the files in it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/firststartdialog.cpp" line="21"/>
        <source>There is no password: being on the same network is enough.

Choose another folder, or share it read-only, in Settings.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/firststartdialog.cpp" line="30"/>
        <source>Open Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/firststartdialog.cpp" line="31"/>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FolderPathDialog</name>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="11"/>
        <source>Open Folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="16"/>
        <source>No file manager opened the folder. Copy its path to open it another way.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="21"/>
        <source>Folder path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="27"/>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="28"/>
        <source>Copy</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FormParts</name>
    <message>
        <location filename="../ui/formparts.cpp" line="47"/>
        <source>%1, %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/formparts.cpp" line="48"/>
        <source>%1 and %2</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>IPv4Edit</name>
    <message>
        <location filename="../ui/ipv4edit.cpp" line="39"/>
        <source>IP address, part %1 of 4</source>
        <translation>IP address, part %1 of 4</translation>
    </message>
</context>
<context>
    <name>LocalNode</name>
    <message>
        <location filename="../core/node/localnode.cpp" line="331"/>
        <source>this device has no key of its own to pair with</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/localnode.cpp" line="356"/>
        <source>this device keeps no more paired devices; unpair one first</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/localnode.cpp" line="378"/>
        <source>cancelled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/localnode.cpp" line="430"/>
        <source>%1 ended the pairing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/localnode.cpp" line="547"/>
        <source>%1 is not an address.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/localnode.cpp" line="565"/>
        <source>The machine at %1 is not answering as Kestrelfen.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/localnode.cpp" line="568"/>
        <source>Nothing answered. Check the address, and that Kestrelfen is running there.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/localnode.cpp" line="587"/>
        <source>%1 is this PC.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/localnode.cpp" line="595"/>
        <source>This PC already lists as many devices as it takes. Try again once one has gone.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MachineIdentity</name>
    <message>
        <location filename="../core/trust/machineidentity.cpp" line="108"/>
        <source>This machine has no machine id</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/trust/machineidentity.cpp" line="126"/>
        <source>Cannot create the folder %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/trust/machineidentity.cpp" line="179"/>
        <source>Cannot make an identity for machine id %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <location filename="../ui/mainwindow.cpp" line="51"/>
        <source>Kestrelfen Settings</source>
        <translation>Kestrelfen Settings</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="52"/>
        <source>Kestrelfen Device List</source>
        <translation>Kestrelfen Device List</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="99"/>
        <source>&amp;Device List</source>
        <translation>&amp;Device List</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="104"/>
        <source>&amp;Quit</source>
        <translation>&amp;Quit</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="106"/>
        <source>&amp;Settings</source>
        <translation>&amp;Settings</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="111"/>
        <source>Send &amp;Feedback</source>
        <translation>Send &amp;Feedback</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="152"/>
        <source>%1 mounted</source>
        <translation>%1 mounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="153"/>
        <source>Its files are ready to browse.</source>
        <translation>Its files are ready to browse.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="154"/>
        <source>Its files are at %1</source>
        <translation>Its files are at %1</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="158"/>
        <source>%1 unmounted</source>
        <translation>%1 unmounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="158"/>
        <source>The device is no longer connected.</source>
        <translation>The device is no longer connected.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="162"/>
        <source>%1 could not be mounted</source>
        <translation>%1 could not be mounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="301"/>
        <source>Thank you</source>
        <translation>Thank you</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="301"/>
        <location filename="../ui/mainwindow.cpp" line="304"/>
        <source>Your report was sent.</source>
        <translation>Your report was sent.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="304"/>
        <source>Thank you.</source>
        <translation>Thank you.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="428"/>
        <source>Kestrelfen is still running</source>
        <translation>Kestrelfen is still running</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="429"/>
        <source>Your devices stay mounted. Open it again from the tray icon, or quit from the same menu.</source>
        <translation>Your devices stay mounted. Open it again from the tray icon, or quit from the same menu.</translation>
    </message>
</context>
<context>
    <name>ManualConnectDialog</name>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="18"/>
        <source>Connect to a Device</source>
        <translation>Connect to a Device</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="22"/>
        <source>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</source>
        <translation>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="41"/>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="44"/>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="46"/>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="50"/>
        <source>Clear the address</source>
        <translation>Clear the address</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="50"/>
        <location filename="../ui/manualconnectdialog.cpp" line="51"/>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="81"/>
        <source>IP address</source>
        <translation>IP address</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="82"/>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="138"/>
        <source>Connecting to %1:%2…</source>
        <translation>Connecting to %1:%2…</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="149"/>
        <source>Could not connect to %1:%2.</source>
        <translation>Could not connect to %1:%2.</translation>
    </message>
</context>
<context>
    <name>PairingClient</name>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="34"/>
        <source>nobody confirmed in time</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="35"/>
        <source>%1 did not answer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="41"/>
        <source>%1 closed the connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="42"/>
        <source>could not reach %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="57"/>
        <source>cancelled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="85"/>
        <location filename="../core/node/pairingclient.cpp" line="137"/>
        <source>%1 answered with something that is not Kestrelfen&apos;s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="103"/>
        <source>%1 cannot pair</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="117"/>
        <source>%1 did not offer a valid certificate</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/node/pairingclient.cpp" line="131"/>
        <source>%1 did not confirm</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PairingDialog</name>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="23"/>
        <source>Pair with %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="34"/>
        <source>Pairing code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="36"/>
        <source>Do the codes match?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="39"/>
        <source>Check that %1 shows the same code, then confirm on both devices.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="47"/>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="48"/>
        <source>Cancel pairing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="51"/>
        <source>Confirm</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="52"/>
        <source>Confirm that the codes match</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="54"/>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="71"/>
        <source>Waiting for %1…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="72"/>
        <source>Confirm the same code on %1 to finish.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="88"/>
        <source>Paired</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="88"/>
        <source>Not paired</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="89"/>
        <source>Paired with %1. Traffic between you is now encrypted.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/pairingdialog.cpp" line="90"/>
        <source>Not paired: %1.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PeerSocket</name>
    <message>
        <location filename="../core/client/peersocket.cpp" line="20"/>
        <location filename="../core/client/peersocket.cpp" line="58"/>
        <location filename="../core/client/peersocket.cpp" line="98"/>
        <source>Connection aborted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="26"/>
        <source>Already connected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="36"/>
        <source>Invalid address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="164"/>
        <location filename="../core/client/peersocket.cpp" line="200"/>
        <location filename="../core/client/peersocket.cpp" line="383"/>
        <source>Socket operation timed out</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="230"/>
        <location filename="../core/client/peersocket.cpp" line="297"/>
        <source>Connection closed by peer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="287"/>
        <source>Connection refused</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="289"/>
        <source>Connection timed out</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="291"/>
        <source>Host unreachable</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="293"/>
        <source>Network unreachable</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="295"/>
        <source>Connection reset by peer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/client/peersocket.cpp" line="330"/>
        <source>Already encrypted</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PrivateFile</name>
    <message>
        <location filename="../base/privatefile_posix.cpp" line="47"/>
        <location filename="../base/privatefile_win.cpp" line="87"/>
        <location filename="../base/privatefile_win.cpp" line="102"/>
        <source>Cannot create a file beside %1: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../base/privatefile_posix.cpp" line="53"/>
        <location filename="../base/privatefile_win.cpp" line="109"/>
        <source>Cannot write %1: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../base/privatefile_posix.cpp" line="58"/>
        <location filename="../base/privatefile_win.cpp" line="115"/>
        <source>Cannot replace %1: %2</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QuitQuestionDialog</name>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="10"/>
        <source>Restart Kestrelfen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="10"/>
        <source>Quit Kestrelfen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="14"/>
        <source>A device is still in use</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="15"/>
        <source>%1 devices are still in use</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="19"/>
        <source>Restarting unmounts them first, and those programs lose access to their files. Save your work and close them, then restart.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="21"/>
        <source>Quitting unmounts them, and those programs lose access to their files. Save your work and close them, then quit.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="24"/>
        <source>Programs have files open, or are working, in the folder of %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="25"/>
        <source>Programs have files open, or are working, in the folders of %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="34"/>
        <source>Restart anyway</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="34"/>
        <source>Quit anyway</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/quitquestiondialog.cpp" line="35"/>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Settings</name>
    <message>
        <location filename="../base/settings.cpp" line="164"/>
        <source>The shared folder is your home folder: every machine on the network can read and change your files. Only your keys and start-up files are kept from them.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../base/settings.cpp" line="169"/>
        <source>The shared folder holds your home folder: every machine on the network can read and change your files. Only your keys and start-up files are kept from them.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../base/settings.cpp" line="174"/>
        <source>The shared folder is the root of a whole volume: every machine on the network can read and change everything on it that you can.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <location filename="../ui/settingspage.cpp" line="98"/>
        <location filename="../ui/settingspage.cpp" line="118"/>
        <location filename="../ui/settingspage.cpp" line="140"/>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="107"/>
        <source>Devices already connected keep the old name until they connect again.</source>
        <translation>Devices already connected keep the old name until they connect again.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="114"/>
        <source>Choose…</source>
        <translation>Choose…</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="129"/>
        <source>The folder this PC exposes to other devices. Everything else stays invisible. Served from the next time the app starts.</source>
        <translation>The folder this PC exposes to other devices. Everything else stays invisible. Served from the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="137"/>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="149"/>
        <source>The new port is taken up the next time the app starts.</source>
        <translation>The new port is taken up the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="157"/>
        <source>This PC&apos;s name</source>
        <translation>This PC&apos;s name</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="159"/>
        <source>Shared root</source>
        <translation>Shared root</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="161"/>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="165"/>
        <source>Share read-only</source>
        <translation>Share read-only</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="167"/>
        <source>Start Kestrelfen when I sign in</source>
        <translation>Start Kestrelfen when I sign in</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="169"/>
        <source>Write detailed logs</source>
        <translation>Write detailed logs</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="189"/>
        <source>Other devices can open and copy what you share, but change nothing. Taken up the next time the app starts.</source>
        <translation>Other devices can open and copy what you share, but change nothing. Taken up the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="191"/>
        <source>Runs in the tray, no window</source>
        <translation>Runs in the tray, no window</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="192"/>
        <source>Slower, and much larger files. Turn it on only to reproduce a problem.</source>
        <translation>Slower, and much larger files. Turn it on only to reproduce a problem.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="206"/>
        <source>Security</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="210"/>
        <location filename="../ui/settingspage.cpp" line="215"/>
        <source>This PC&apos;s fingerprint</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="216"/>
        <source>Copy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="220"/>
        <source>Copy this PC&apos;s fingerprint</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="229"/>
        <source>Devices you pair with know this PC by it. Nobody else can show it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="248"/>
        <source>Something wrong, or an idea to share?</source>
        <translation>Something wrong, or an idea to share?</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="250"/>
        <source>Send feedback</source>
        <translation>Send feedback</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="265"/>
        <source>Restart now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="268"/>
        <source>Restart Kestrelfen now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="330"/>
        <source>Type a port from %1 to %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="333"/>
        <source>A port is a number from %1 to %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="338"/>
        <source>Ports below %1 are kept for the system: use %1 to %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="340"/>
        <source>Ports end at %2: use %1 to %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="350"/>
        <source>A name cannot hold tabs, line breaks or other control characters.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="358"/>
        <source>Left empty, this PC goes by its host name, %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="360"/>
        <source>A name holds at most %1 characters.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="368"/>
        <source>This folder does not exist: other devices find nothing here until it does.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="370"/>
        <source>This is a file, not a folder: other devices cannot open it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="427"/>
        <source>the shared root</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="429"/>
        <source>the transfer port</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="431"/>
        <source>read-only sharing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="433"/>
        <source>who may use the shared folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="434"/>
        <source>Kestrelfen takes up %1 when it starts again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="448"/>
        <source>Not made yet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="476"/>
        <source>Choose the folder Kestrelfen shares</source>
        <translation>Choose the folder Kestrelfen shares</translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <location filename="../ui/titlebar.cpp" line="24"/>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="43"/>
        <source>Device List</source>
        <translation>Device List</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="44"/>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="54"/>
        <source>Minimise</source>
        <translation>Minimise</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="57"/>
        <source>Maximise</source>
        <translation>Maximise</translation>
    </message>
</context>
<context>
    <name>TlsSession</name>
    <message>
        <location filename="../core/trust/tlssession.cpp" line="59"/>
        <source>Cannot set up encryption: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/trust/tlssession.cpp" line="135"/>
        <source>The peer&apos;s certificate is not the paired one</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/trust/tlssession.cpp" line="148"/>
        <source>Encryption failed: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/trust/tlssession.cpp" line="159"/>
        <source>The peer refused this machine&apos;s certificate</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TrustChoices</name>
    <message>
        <location filename="../ui/trustchoices.cpp" line="56"/>
        <source>Who may use my shared folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="57"/>
        <source>Every device on this network</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="57"/>
        <source>Any device here that runs Kestrelfen can open your folder.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="58"/>
        <source>Paired devices only</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="58"/>
        <source>Only devices you have paired with, and never unencrypted.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="61"/>
        <source>When a new device is found</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="61"/>
        <source>Mount it automatically</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="61"/>
        <source>Its folder shows up here at once.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="62"/>
        <source>Ask me first</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustchoices.cpp" line="62"/>
        <source>It waits in the list until you choose Mount.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TrustQuestionDialog</name>
    <message>
        <location filename="../ui/trustquestiondialog.cpp" line="11"/>
        <source>Welcome to Kestrelfen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustquestiondialog.cpp" line="15"/>
        <source>Two choices before you start</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustquestiondialog.cpp" line="16"/>
        <source>You can change both later in Settings.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustquestiondialog.cpp" line="26"/>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/trustquestiondialog.cpp" line="27"/>
        <source>Save these choices</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>VirtDisk</name>
    <message>
        <location filename="../core/mount/mountfolder_posix.cpp" line="112"/>
        <source>There is no free folder left to mount this device on.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/mountfolder_win.cpp" line="51"/>
        <source>There is no free drive letter left to mount this device on.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="81"/>
        <source>%1 could not prove that it is the device you paired with. Pair again if it was set up anew.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="86"/>
        <source>%1 no longer counts this device as paired. Pair again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="90"/>
        <source>Could not set up an encrypted connection to %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="255"/>
        <source>The port number is not valid.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="257"/>
        <source>Could not reach %1 on port %2. %3</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="285"/>
        <source>%1 took the connection on port %2 but did not answer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="295"/>
        <source>Could not create the file system for this device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="321"/>
        <location filename="../core/mount/virtdisk.cpp" line="350"/>
        <source>Could not mount %1. %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="351"/>
        <source>The system refused the mount.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../core/mount/virtdisk.cpp" line="376"/>
        <source>%1 stopped answering. Its folder was closed; Retry once it is back.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
