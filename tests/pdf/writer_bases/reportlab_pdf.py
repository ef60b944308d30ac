from reportlab.pdfgen import canvas
c = canvas.Canvas("reportlab.pdf", pagesize=(200, 200), invariant=1)
c.setFont("Times-Bold", 14); c.drawString(20, 160, "Words set by ReportLab")
c.drawImage("photo.png", 20, 90, 40, 40)
c.linkURL("https://example.org/", (20, 60, 120, 80), relative=0); c.drawString(20, 65, "A link")
c.acroForm.textfield(name="name", value="Ada", x=100, y=20, width=80, height=20)
c.showPage()
c.setFont("Helvetica", 14); c.drawString(20, 160, "Second page of words"); c.showPage()
c.save()
