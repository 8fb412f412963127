/* A small SSDT for the -acpitable test: a device with a name, a package and a method. */
DefinitionBlock ("ssdt.aml", "SSDT", 1, "ORVATS", "TESTSSDT", 0x00000005)
{
    Scope (\_SB)
    {
        Device (ORVD)
        {
            Name (_HID, "ORVA0001")
            Name (ORVV, 0x12345678)
            Name (ORVP, Package (0x02)
            {
                0x0A,
                "orva"
            })
            Method (ORVM, 1, NotSerialized)
            {
                Return (Add (Arg0, ORVV))
            }
        }
    }
}
